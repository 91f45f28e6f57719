/*
 * Checks the hash codes of maps and files through their hexadecimal text. Maps are held against
 * fixed digests, against equal maps filled in another order and against Sha256 of JSON written out
 * by hand. Files are written to a temporary folder, and their streamed digest is compared with a
 * fixed one or with Sha256 of the same bytes in memory. Exact error texts are checked for paths
 * that cannot be read.
 */
#include "pkg/utilstd/hash.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiltest/system.h"
#include "pkg/utiltest/temp_root.h"

namespace utilstd {
namespace {

// Reports a failed result itself, because two failed ones would both give "" and compare equal.
// EXPECT is used since ASSERT works only in functions that return void.
std::string Hex(const utilerror::Result<HashCode>& r) {
  EXPECT_TRUE(r.ok());
  return r.ok() ? HashCodeToHex(*r) : "";
}

TEST(HashTest, KnownTexts) {
  struct Case {
    std::string name, want_hex;
    utilerror::Result<HashCode> got;
  };
  const std::map<std::string, std::string> ordered = {{"b", "1"}, {"a", "2"}};
  const std::map<std::string, std::string> empty;
  const std::map<std::string, std::string> html = {{"<", "&"}};
  // Absent and empty are two states of this map: the default-constructed one must hash as "null",
  // the one from Empty() as "{}".
  const utiljson::Map<std::string, std::string> never_created;
  const utiljson::Map<std::string, std::string> created_empty = utiljson::Map<std::string, std::string>::Empty();
  utiljson::Map<std::string, std::string> decoded_ordered;
  // Filled against the key order, yet the digest wanted below is the one of `ordered`.
  decoded_ordered["b"] = "1";
  decoded_ordered["a"] = "2";
  // The results are computed while the table is built. The casts on nullptr choose the overload,
  // as a bare nullptr would fit both pointer forms.
  const std::vector<Case> cases = {
      {"empty map is {}", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
       MapToHashCode(empty)},
      {"absent map is null", "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b",
       MapToHashCode(static_cast<const std::map<std::string, std::string>*>(nullptr))},
      {"absent hash map is null", "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b",
       MapToHashCode(static_cast<const std::unordered_map<std::string, std::string>*>(nullptr))},
      {"sorted keys", "f7a837dc9b605d08d450f14bb4927ae8ab268b757d17b579b4e8e61500d87c4a",
       MapToHashCode(ordered)},  // {"a":"2","b":"1"}
      {"html escaped", "f4db6e3631110c5aa2aa7b17849ea35b142be625ceada3f55f9c9f2e5a2736f9",
       MapToHashCode(html)},  // {"\u003c":"\u0026"}
      {"decoded map never created is null", "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b",
       MapToHashCode(never_created)},
      {"decoded empty map is {}", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",
       MapToHashCode(created_empty)},
      {"decoded map sorted keys", "f7a837dc9b605d08d450f14bb4927ae8ab268b757d17b579b4e8e61500d87c4a",
       MapToHashCode(decoded_ordered)},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.got), c.want_hex) << c.name;
}

TEST(HashTest, EqualMapsHashEquallyWhateverTheOrder) {
  std::unordered_map<std::string, std::string> first, second;
  first["b"] = "1";
  first["a"] = "2";
  second["a"] = "2";
  second["b"] = "1";
  for (int i = 0; i < 50; ++i) {  // enough entries to shuffle the buckets
    first["k" + std::to_string(i)] = "v";
    // The keys run from k49 down to k0 here and upwards in `first`, so both maps end with the same
    // 52 entries, added in different orders.
    second["k" + std::to_string(49 - i)] = "v";
  }
  const std::map<std::string, std::string> ordered(first.begin(), first.end());
  EXPECT_EQ(Hex(MapToHashCode(first)), Hex(MapToHashCode(second)));
  // The overloads for hashed and sorted maps must agree on equal content, too.
  EXPECT_EQ(Hex(MapToHashCode(first)), Hex(MapToHashCode(ordered)));

  // One changed value has to change the code; otherwise the equalities above would prove little.
  second["a"] = "3";
  EXPECT_NE(Hex(MapToHashCode(first)), Hex(MapToHashCode(second)));
}

TEST(HashTest, KeysSortByUnsignedBytes) {
  // "\xC3\xA9" (é) sorts after "z" in byte order.
  std::unordered_map<std::string, std::string> m = {{"\xC3\xA9", "1"}, {"z", "2"}};
  EXPECT_EQ(Hex(MapToHashCode(m)), HashCodeToHex(Sha256("{\"z\":\"2\",\"\xC3\xA9\":\"1\"}")));
}

TEST(HashTest, FilesDigestAsStreams) {
  utiltest::TempRoot root;
  // A file a few chunks long that does not end on a chunk boundary.
  std::string big(3 * kFileHashChunk + 17, '\0');
  // The i / 7 part makes the chunks differ: a chunk is a multiple of 256 bytes long, so i * 31
  // alone would repeat the same bytes in each, and chunks read twice or in the wrong order would
  // go unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
  struct Case {
    std::string name, content, want_hex;
  };
  // The contents cover no data, less than a chunk, an end exactly on the chunk boundary and an end
  // 17 bytes past one. The last two take the wanted digest from Sha256 in memory, so they test the
  // streaming only.
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"one chunk", std::string(kFileHashChunk, 'x'), HashCodeToHex(Sha256(std::string(kFileHashChunk, 'x')))},
      {"several chunks", big, HashCodeToHex(Sha256(big))},
  };
  for (const Case& c : cases) {
    utiltest::WriteFile(root / c.name, c.content);
    EXPECT_EQ(Hex(Sha256OfFile((root / c.name).string())), c.want_hex) << c.name;
  }
}

TEST(HashTest, FileThatCannotBeReadIsAnError) {
  utiltest::TempRoot root;
  const std::string missing = (root / "missing.msi").string();
  utilerror::Result<HashCode> absent = Sha256OfFile(missing);
  ASSERT_FALSE(absent.ok());
  // The whole message is compared: operation, path and the system's text for the error.
  EXPECT_EQ(absent.error().Message(), "open " + missing + ": No such file or directory");

  utilerror::Result<HashCode> folder = Sha256OfFile(root.string());  // POSIX: opens, then fails to read
  ASSERT_FALSE(folder.ok());
  // The systems refuse a folder at different steps, Windows on opening and POSIX on the first
  // read, so the operation named differs as well as the reason.
  if (utiltest::kWindows) {
    EXPECT_EQ(folder.error().Message(), "open " + root.string() + ": Permission denied");
  } else {
    EXPECT_EQ(folder.error().Message(), "read " + root.string() + ": Is a directory");
  }
}

}  // namespace
}  // namespace utilstd
