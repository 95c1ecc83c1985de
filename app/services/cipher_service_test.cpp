#include "services/cipher_service.h"

#include <gtest/gtest.h>

#include <string>

#include "services/provisioning_settings.h"

namespace app {
namespace {

// Test phrases of the right shapes; no deployment uses them.
const QString kKeyPhrase = QStringLiteral("TESTKEYPHRASE0123456789ABCDEFGHI");
const QString kIvPhrase = QStringLiteral("0123456789ABCDEF");

// Vectors made with the openssl command line, independently of this code:
//   K=$(printf %s "$keyPhrase" | openssl dgst -sha256 -hex | cut -c1-32 (of the digest))
//   key bytes = the ASCII of those 32 digits  (d92e906f6112afaa9f1da390e531bd3a)
//   IV bytes  = the ASCII of the first 16 digits of SHA-256(ivPhrase)  (2125b2c332b1113a)
//   printf %s "$plain" | openssl enc -aes-256-cbc -K <hex of key bytes> -iv <hex of IV bytes> -nosalt
//     | base64 -w0 | base64 -w0
const char* const kCredentialsPlain = "{\"username\":\"alice\",\"password\":\"p\xc3\xa4" "55\"}";
const char* const kCredentialsPayload =
    "VnpranhheEpsNHZ5VkRVSWtCYjNxZ0Y2ZTFsSXNDOCtiTm15Ky9rbFB1S1RWTW5odngyQnlITzZJOFRQN2VYRA==";
// printf 'a\xffb' | openssl enc ... : plain bytes that are not UTF-8.
const char* const kMalformedPayload = "WDBlVWFxOGE2VjBRWHVIVS85V2EzZz09";
// printf '0123456789abcde\x00' | openssl enc ... -nopad : a last byte of 0 is no padding.
const char* const kBadPaddingPayload = "WEwrbWF2cEl2QkgzR25DTjZFTmQydz09";
// printf '' | openssl enc ... : the empty text, one block of padding.
const char* const kEmptyPayload = "TTVZZnpNZUtvZkJDMXdQTnIwQ0JQdz09";

const CipherService& cipher() {
  static const CipherService service(kKeyPhrase, kIvPhrase);
  return service;
}

TEST(CipherService, MatchesIndependentVector) {
  EXPECT_EQ(cipher().encryptText(QString::fromUtf8(kCredentialsPlain)).valueOrNull(),
            QString::fromLatin1(kCredentialsPayload));
  EXPECT_EQ(cipher().decryptText(QString::fromLatin1(kCredentialsPayload)).valueOrNull(),
            QString::fromUtf8(kCredentialsPlain));
  EXPECT_EQ(cipher().decryptText(QString::fromLatin1(kEmptyPayload)).valueOrNull(), QString());
}

struct RoundTrip {
  const char* name;
  QString text;
};
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, DecryptGivesTextBack) {
  const QString payload = cipher().encryptText(GetParam().text).valueOrNull().value();
  EXPECT_EQ(cipher().decryptText(payload).valueOrNull(), GetParam().text);
  // Fixed IV: the same text gives the same payload.
  EXPECT_EQ(cipher().encryptText(GetParam().text).valueOrNull(), payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTripTest,
                         ::testing::Values(RoundTrip{"empty", QString()},
                                           RoundTrip{"one_block_exactly", QStringLiteral("0123456789abcdef")},
                                           RoundTrip{"non_ascii", QStringLiteral("パスワード é ✓ 😀")},
                                           RoundTrip{"long", QString(5000, u'x')}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Rejected {
  const char* name;
  QString payload;
  CipherFailure kind;
};
void PrintTo(const Rejected& c, std::ostream* os) { *os << c.name; }

class RejectedTest : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedTest, FailsWithKind) {
  CipherFailure kind = CipherFailure::notConfigured;
  const Result<QString> result = cipher().decryptText(GetParam().payload, &kind);
  ASSERT_TRUE(result.isFailure());
  EXPECT_EQ(kind, GetParam().kind);
  EXPECT_TRUE(result.errorOrNull()->toString().startsWith(QStringLiteral("Exception: ")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedTest,
    ::testing::Values(
        Rejected{"outer_not_base64", QStringLiteral("not base64!"), CipherFailure::outerNotBase64},
        Rejected{"outer_with_space", QStringLiteral("TTVZ ZnpN"), CipherFailure::outerNotBase64},
        Rejected{"outer_bad_length", QStringLiteral("TTVZZ"), CipherFailure::outerNotBase64},
        Rejected{"outer_non_latin", QStringLiteral("TTVZ\u00e9npN"), CipherFailure::outerNotBase64},
        // base64 of the bytes ff fe fd: not UTF-8.
        Rejected{"inner_not_utf8", QStringLiteral("//79"), CipherFailure::innerNotUtf8},
        // base64 of "a?b!": text, but not base64.
        Rejected{"inner_not_base64", QStringLiteral("YT9iIQ=="), CipherFailure::innerNotBase64},
        // base64 of base64 of 15 bytes.
        Rejected{"partial_block", QStringLiteral("TURFeU16UTFOamM0T1RBeE1qTTA="), CipherFailure::notWholeBlocks},
        Rejected{"empty_ciphertext", QString(), CipherFailure::notWholeBlocks},
        Rejected{"bad_padding", QString::fromLatin1(kBadPaddingPayload), CipherFailure::badPadding}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CipherService, MalformedPlainTextDecryptsWithReplacementCharacter) {
  EXPECT_EQ(cipher().decryptText(QString::fromLatin1(kMalformedPayload)).valueOrNull(),
            QStringLiteral("a\ufffdb"));
}

TEST(CipherService, OtherPhrasesDoNotDecrypt) {
  const CipherService other(QStringLiteral("OTHERKEYPHRASE0123456789ABCDEFGH"), kIvPhrase);
  const Result<QString> result = other.decryptText(QString::fromLatin1(kCredentialsPayload));
  // A wrong key shows as bad padding, or rarely as a garbled text.
  EXPECT_NE(result.valueOrNull(), QString::fromUtf8(kCredentialsPlain));
}

struct Base64Case {
  const char* name;
  const char* text;
  std::optional<QByteArray> expected;
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, Decodes) {
  EXPECT_EQ(CipherService::decodeBase64(QByteArrayView(GetParam().text)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Test,
                         ::testing::Values(Base64Case{"padded_two", "YQ==", QByteArray("a")},
                                           Base64Case{"padded_one", "YWI=", QByteArray("ab")},
                                           Base64Case{"unpadded", "YWI", QByteArray("ab")},
                                           Base64Case{"full", "YWJj", QByteArray("abc")},
                                           Base64Case{"url_safe", "-_8", QByteArray("\xfb\xff")},
                                           Base64Case{"empty", "", QByteArray()},
                                           Base64Case{"too_much_padding", "YQ===", std::nullopt},
                                           Base64Case{"padding_inside", "YQ==YQ==", std::nullopt},
                                           Base64Case{"wrong_padding", "YWJj=", std::nullopt},
                                           Base64Case{"single_digit", "Y", std::nullopt},
                                           Base64Case{"newline", "YWJj\n", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CipherService, StaticOperationsUseCurrentSettings) {
  ProvisioningSettings settings;
  settings.cipherKeyPhrase = kKeyPhrase;
  settings.cipherIvPhrase = kIvPhrase;
  ProvisioningSettings::setCurrent(settings);
  EXPECT_EQ(CipherService::encrypt(QString::fromUtf8(kCredentialsPlain)).valueOrNull(),
            QString::fromLatin1(kCredentialsPayload));
  EXPECT_EQ(CipherService::decrypt(QString::fromLatin1(kCredentialsPayload)).valueOrNull(),
            QString::fromUtf8(kCredentialsPlain));
  settings.cipherKeyPhrase = QStringLiteral("OTHERKEYPHRASE0123456789ABCDEFGH");
  ProvisioningSettings::setCurrent(settings);
  EXPECT_NE(CipherService::encrypt(QString::fromUtf8(kCredentialsPlain)).valueOrNull(),
            QString::fromLatin1(kCredentialsPayload));
}

}  // namespace
}  // namespace app
