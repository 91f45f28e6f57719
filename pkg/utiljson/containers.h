// Nullable containers for record members.
//
// A plain std::vector or std::map member is always written as [] / {} when
// empty. List<T> and Map<K, V> behave like std::vector / std::map but also
// remember whether they were ever created: a default-constructed List or Map
// is "null" and is written as null; once it holds an element, was decoded
// from [] / {}, or was made with MakeEmpty(), it is written as [] / {}.
// Decoding JSON null into one resets it to null.
//
//   utiljson::List<std::string> tags;     // writes null
//   tags.MakeEmpty();                      // writes []
//   tags.push_back("a");                   // writes ["a"]
//   tags.SetNull();                        // writes null again
//
// Note: a List that held elements and was then cleared with clear() counts
// as created only if MakeEmpty() was called or it was decoded from []; call
// MakeEmpty() after clear() when an empty list must be written as [].
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace utiljson {

template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(const std::vector<T>& v) : std::vector<T>(v), made_(true) {}       // NOLINT: implicit on purpose
  List(std::vector<T>&& v) : std::vector<T>(std::move(v)), made_(true) {}  // NOLINT: implicit on purpose

  // An empty, created list (written as []).
  static List Empty() {
    List l;
    l.made_ = true;
    return l;
  }
  bool IsNull() const { return !made_ && this->empty(); }
  void MakeEmpty() {
    this->clear();
    made_ = true;
  }
  void SetNull() {
    this->clear();
    made_ = false;
  }
  // Marks the list as created without touching its elements.
  void MarkCreated() { made_ = true; }

 private:
  bool made_ = false;
};

template <class K, class V>
class Map : public std::map<K, V, std::less<>> {
 public:
  using Base = std::map<K, V, std::less<>>;
  using Base::Base;
  Map() = default;

  static Map Empty() {
    Map m;
    m.made_ = true;
    return m;
  }
  bool IsNull() const { return !made_ && this->empty(); }
  void MakeEmpty() {
    this->clear();
    made_ = true;
  }
  void SetNull() {
    this->clear();
    made_ = false;
  }
  void MarkCreated() { made_ = true; }

 private:
  bool made_ = false;
};

}  // namespace utiljson
