/*
 * Tests DnsCache against a ManualClock advanced in milliseconds. They cover the independent copies
 * lookup returns, byte-exact keys, the 300 s boundary, replacement, and the two ways a full
 * 64-entry cache makes room. A last test drives shared use from four threads.
 */
#include "transport/dns_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace varnel {
namespace {

using platform::SocketAddress;

// Dereferences each parse result, so only valid IP literals may be passed.
std::vector<SocketAddress> addresses(std::initializer_list<const char*> texts, std::uint16_t port = 443) {
  std::vector<SocketAddress> out;
  for (const char* t : texts) {
    out.push_back(*platform::parseIpLiteral(t, port));
  }
  return out;
}

class DnsCacheTest : public ::testing::Test {
 protected:
  ManualClock clock{1'000'000'000LL * 1000};  // seconds counted from a fixed start
  DnsCache cache{clock};
  // Converts seconds into the clock's milliseconds.
  void advanceSeconds(std::int64_t s) { clock.advance(s * 1000); }
};

TEST_F(DnsCacheTest, HitReturnsAnIndependentCopyInResolverOrder) {
  ASSERT_TRUE(cache.store("vpn.example", addresses({"10.0.0.2", "::1", "10.0.0.1"})));
  auto hit = cache.lookup("vpn.example");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, addresses({"10.0.0.2", "::1", "10.0.0.1"}));
  cache.invalidate("vpn.example");
  EXPECT_EQ(hit->size(), 3u);  // the caller's copy outlives the entry
  EXPECT_FALSE(cache.lookup("vpn.example").has_value());
}

TEST_F(DnsCacheTest, KeysCompareByteForByte) {
  ASSERT_TRUE(cache.store("VPN.example", addresses({"10.0.0.1"})));
  EXPECT_FALSE(cache.lookup("vpn.example").has_value());
  // The view's 13 bytes include the NUL and "x", so the key is compared over its full length, not
  // as a C string.
  EXPECT_FALSE(cache.lookup(std::string_view("VPN.example\0x", 13)).has_value());
  EXPECT_TRUE(cache.lookup("VPN.example").has_value());
}

TEST_F(DnsCacheTest, ExpiryTable) {
  struct Case {
    const char* name;
    std::int64_t after_seconds;
    bool hit;
  };
  const Case cases[] = {
      {"fresh", 0, true},
      {"one_second_before_expiry", 299, true},
      {"at_expiry", 300, false},
      {"long_after", 3600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache per case on the shared clock; the rewind at the end returns the clock to the
    // same start for the next case.
    DnsCache local(clock);
    ASSERT_TRUE(local.store("name", addresses({"10.0.0.1"})));
    advanceSeconds(c.after_seconds);
    // Stored at t, the entry expires at t+300: 299 s hits, while 300 s misses because an expiry at
    // or before now counts as expired.
    EXPECT_EQ(local.lookup("name").has_value(), c.hit);
    if (!c.hit) {
      EXPECT_EQ(local.size(), 0u) << "an expired entry is removed by the lookup";
    }
    advanceSeconds(-c.after_seconds);
  }
}

TEST_F(DnsCacheTest, StoringAgainReplacesAndRestartsTheTtl) {
  ASSERT_TRUE(cache.store("name", addresses({"10.0.0.1"})));
  advanceSeconds(200);
  // The second store at t+200 expires at t+500, so the lookup at t+400 hits where the first entry
  // would have expired at t+300.
  ASSERT_TRUE(cache.store("name", addresses({"10.0.0.9"})));
  advanceSeconds(200);
  auto hit = cache.lookup("name");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, addresses({"10.0.0.9"}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(DnsCacheTest, FullCacheEvictsTheEntryThatExpiresFirst) {
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(cache.store("host" + std::to_string(i), addresses({"10.0.0.1"})));
    if (i == 0) {
      // host0 expires at t+300 and every later host at t+301; nothing has expired when host64
      // arrives, so host0 is evicted.
      advanceSeconds(1);  // host0 expires strictly first
    }
  }
  ASSERT_EQ(cache.size(), 64u);
  ASSERT_TRUE(cache.store("host64", addresses({"10.0.0.2"})));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_FALSE(cache.lookup("host0").has_value());
  EXPECT_TRUE(cache.lookup("host1").has_value());
  EXPECT_TRUE(cache.lookup("host64").has_value());
}

TEST_F(DnsCacheTest, EqualExpiryEvictsTheOldestStored) {
  // All 64 entries share one expiry, so stored_order decides and host0, stored first, is evicted.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(cache.store("host" + std::to_string(i), addresses({"10.0.0.1"})));
  }
  ASSERT_TRUE(cache.store("newcomer", addresses({"10.0.0.2"})));
  EXPECT_FALSE(cache.lookup("host0").has_value());
  EXPECT_TRUE(cache.lookup("host63").has_value());
  EXPECT_TRUE(cache.lookup("newcomer").has_value());
}

TEST_F(DnsCacheTest, FullCacheSweepsEveryExpiredEntryFirst) {
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(cache.store("old" + std::to_string(i), addresses({"10.0.0.1"})));
  }
  advanceSeconds(100);
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(cache.store("new" + std::to_string(i), addresses({"10.0.0.1"})));
  }
  // Old entries expire at t+300 and new ones at t+400; at t+350 the sweep removes all 40 old ones,
  // leaving 24 plus "next", which is 25.
  advanceSeconds(250);  // the 40 old ones have expired, the 24 new ones not
  ASSERT_TRUE(cache.store("next", addresses({"10.0.0.3"})));
  EXPECT_EQ(cache.size(), 25u);
  EXPECT_TRUE(cache.lookup("new0").has_value());
}

TEST_F(DnsCacheTest, EmptyListIsNotStored) {
  EXPECT_FALSE(cache.store("name", {}));
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

TEST(DnsCacheConcurrencyTest, DialsOfManyClientsShareOneCache) {
  ManualClock clock(0);
  DnsCache cache(clock);
  const auto list = std::vector<platform::SocketAddress>{*platform::parseIpLiteral("10.0.0.1", 443)};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 80 distinct names exceed the 64-entry limit, so stores keep forcing evictions.
        const std::string host = "host" + std::to_string((i + t) % 80);
        if (auto hit = cache.lookup(host)) {
          ASSERT_EQ(hit->size(), 1u);
        } else {
          cache.store(host, list);
        }
        if (i % 97 == 0) {
          cache.invalidate(host);
          // Every 97th iteration advances the clock one second, so entries also age and expire
          // during the run.
          clock.advance(1000);
        }
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace varnel
