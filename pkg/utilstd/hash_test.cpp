#include "pkg/utilstd/hash.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace utilstd {
namespace {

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
  const utiljson::Map<std::string, std::string> never_created;
  const utiljson::Map<std::string, std::string> created_empty = utiljson::Map<std::string, std::string>::Empty();
  utiljson::Map<std::string, std::string> decoded_ordered;
  decoded_ordered["b"] = "1";
  decoded_ordered["a"] = "2";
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
    second["k" + std::to_string(49 - i)] = "v";
  }
  const std::map<std::string, std::string> ordered(first.begin(), first.end());
  EXPECT_EQ(Hex(MapToHashCode(first)), Hex(MapToHashCode(second)));
  EXPECT_EQ(Hex(MapToHashCode(first)), Hex(MapToHashCode(ordered)));

  second["a"] = "3";
  EXPECT_NE(Hex(MapToHashCode(first)), Hex(MapToHashCode(second)));
}

TEST(HashTest, KeysSortByUnsignedBytes) {
  // "\xC3\xA9" (é) sorts after "z" in byte order.
  std::unordered_map<std::string, std::string> m = {{"\xC3\xA9", "1"}, {"z", "2"}};
  EXPECT_EQ(Hex(MapToHashCode(m)), HashCodeToHex(Sha256("{\"z\":\"2\",\"\xC3\xA9\":\"1\"}")));
}

}  // namespace
}  // namespace utilstd
