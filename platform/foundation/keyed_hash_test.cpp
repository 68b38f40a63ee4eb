#include "platform/foundation/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace fnd {
namespace {

// The reference's own vectors of SipHash-2-4, key 00 01 .. 0f: the empty message, and the 15
// bytes 00 01 .. 0e (every length of the last block is read the same way; 15 takes seven).
TEST(KeyedHashTest, SipHashGivesTheReferenceValues) {
  const SipHashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::vector<unsigned char> message;
  for (unsigned char i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ((SipHash<2, 4>(key, message.data(), 0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((SipHash<2, 4>(key, message.data(), 15)), 0xa129ca6149be45e5ULL);
}

// One process, one key: a text hashes alike each time and through each form; the key is not the
// zero key of an unkeyed hash, and texts that differ in one unit differ in their hashes.
TEST(KeyedHashTest, TheProcessKeyDecidesEveryTextHash) {
  const SipHashKey& key = ProcessHashKey();
  EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
  EXPECT_EQ(&key, &ProcessHashKey());
  const std::u16string name = u"runtime.counter";
  const KeyedTextHash hash;
  EXPECT_EQ(hash(name), hash(std::u16string_view(name)));
  EXPECT_EQ(hash(name), (static_cast<size_t>(SipHash<1, 3>(key, name.data(), 2 * name.size()))));
  const size_t unkeyed = SipHash<1, 3>(SipHashKey{}, name.data(), 2 * name.size());
  EXPECT_NE(hash(name), unkeyed);
  EXPECT_NE(hash(std::string("p1")), hash(std::string("p2")));
  EXPECT_EQ(hash(std::string("p1")), ProcessKeyedHash("p1", 2));
}

// The dictionary's index under the keyed hash still finds every key, text or not, across its
// growth, a removal and a copy.
TEST(KeyedHashTest, ADictionaryIndexedUnderTheKeyFindsEveryKey) {
  Dictionary dictionary;
  for (int i = 0; i < 200; ++i) {
    dictionary.set(Value("k" + std::to_string(i)), Value(static_cast<int64_t>(i)));
    dictionary.set(Value(static_cast<int64_t>(i)), Value("n" + std::to_string(i)));
  }
  EXPECT_TRUE(dictionary.erase(Value("k7")));
  const Dictionary copy = dictionary;
  for (const Dictionary* d : {static_cast<const Dictionary*>(&dictionary), &copy}) {
    EXPECT_EQ(d->size(), 399u);
    for (int i = 0; i < 200; ++i) {
      const Value* text = d->find(Value("k" + std::to_string(i)));
      if (i == 7) {
        EXPECT_EQ(text, nullptr);
      } else {
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(*text, Value(static_cast<int64_t>(i)));
      }
      const Value* number = d->find(Value(static_cast<int64_t>(i)));
      ASSERT_NE(number, nullptr);
      EXPECT_EQ(*number, Value("n" + std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace fnd
