/*
 * Exercises CredentialFlow against a FakeAccount: each test builds a Flow fixture, drives the
 * public invokables, and reads the result from the fake's recorded payloads and from QSignalSpy
 * captures of the message, navigate, linkDeclined and openPage signals. The fake answers signIn at
 * once with signInCall.answer unless hold is set, in which case deliver releases the answer.
 * signupCall counts its calls and answers the sign-up link. A payload counts as sent only when it
 * appears in account.payloads.
 */
#include "view_models/credential_flow.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/gtest_qt_printers.h"
#include "services/cipher_service.h"
#include "services/test_backend.h"
#include "view_models/fake_ports.h"

namespace app {
namespace {

using testing::FakeAccount;

struct Flow {
  // The account is declared before the flow, so it is built first and destroyed last; the spies
  // come after the flow so they attach to a constructed object.
  explicit Flow(bool signup = false) : flow(&account, nullptr) { flow.setSignup(signup); }
  FakeAccount account;
  CredentialFlow flow;
  QSignalSpy messages{&flow, &CredentialFlow::message};
  QSignalSpy routes{&flow, &CredentialFlow::navigate};

  // An empty text stands for no message yet, so a test expecting one fails on the comparison
  // instead of on an empty list.
  QString lastMessage() const { return messages.isEmpty() ? QString() : messages.last().at(0).toString(); }
};

TEST(CredentialFlow, FailureTextsTellTheCases) {
  struct Case {
    const char* name;
    bool signup;
    SignInOutcome outcome;
    QString text;
  };
  // Every case goes through a confirmed link, the path with typed false; notConfigured here is the
  // backend's answer, since the fake counts as configured unless a test clears configured.
  const Case cases[] = {
      {"login rejected", false, SignInOutcome::rejected, QStringLiteral("Invalid credentials. Please try again.")},
      {"signup rejected", true, SignInOutcome::rejected, QStringLiteral("Failed to validate credentials")},
      {"login unreachable", false, SignInOutcome::unreachable, CredentialFlow::unreachableText()},
      {"signup unreachable", true, SignInOutcome::unreachable, CredentialFlow::unreachableText()},
      {"login not configured", false, SignInOutcome::notConfigured, CredentialFlow::notConfiguredText(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(c.signup);
    f.account.signInCall.answer = c.outcome;
    f.flow.takeRoutePayload(QStringLiteral("PAYLOAD"));
    f.flow.confirmLink();
    EXPECT_EQ(f.lastMessage(), c.text);
    // The duration is kMessageMs.
    EXPECT_EQ(f.messages.last().at(1).toInt(), 4000);
    EXPECT_TRUE(f.routes.isEmpty());
    EXPECT_FALSE(f.flow.processing());
  }
  // Keeps the login rejection and the unreachable text distinct messages.
  EXPECT_NE(CredentialFlow::unreachableText(), CredentialFlow::rejectedText(false));
}

TEST(CredentialFlow, RoutePayloadIsTakenOncePerVisitAndOnlyAsText) {
  Flow f;
  // None of these three is non-empty text, so none sets the taken flag and FIRST below is still
  // accepted.
  f.flow.takeRoutePayload(QVariant());
  f.flow.takeRoutePayload(QVariant(42));
  f.flow.takeRoutePayload(QStringLiteral(""));
  EXPECT_TRUE(f.account.payloads.isEmpty());
  f.account.signInCall.answer = SignInOutcome::rejected;
  f.flow.takeRoutePayload(QStringLiteral("FIRST"));
  // Ignored: FIRST was already taken on this flow.
  f.flow.takeRoutePayload(QStringLiteral("SECOND"));
  EXPECT_TRUE(f.account.payloads.isEmpty());  // nothing is sent before the user's yes
  EXPECT_TRUE(f.flow.linkAwaitingConfirmation());
  f.flow.confirmLink();
  // The second confirm finds the payload cleared, so FIRST is sent once.
  f.flow.confirmLink();
  EXPECT_FALSE(f.flow.linkAwaitingConfirmation());
  EXPECT_EQ(f.account.payloads, QStringList{QStringLiteral("FIRST")});
}

TEST(CredentialFlow, ADeclinedLinkIsDroppedAndNeverSent) {
  Flow f;
  QSignalSpy declined(&f.flow, &CredentialFlow::linkDeclined);
  f.flow.takeRoutePayload(QStringLiteral("FROM-A-PAGE"));
  EXPECT_TRUE(f.flow.linkAwaitingConfirmation());
  // Clears the payload and emits linkDeclined once for the pending link.
  f.flow.declineLink();
  EXPECT_FALSE(f.flow.linkAwaitingConfirmation());
  EXPECT_EQ(declined.count(), 1);
  f.flow.declineLink();  // the dialog's close after a no: nothing more
  EXPECT_EQ(declined.count(), 1);
  f.flow.confirmLink();  // a late yes finds nothing
  f.flow.takeRoutePayload(QStringLiteral("AGAIN"));  // once per visit
  EXPECT_FALSE(f.flow.linkAwaitingConfirmation());
  EXPECT_TRUE(f.account.payloads.isEmpty());
  EXPECT_FALSE(f.flow.processing());
}

TEST(CredentialFlow, ValidatingViewWhileTheBackendIsAskedThenConnectionTab) {
  Flow f;
  // hold keeps signIn unanswered so processing can be observed while the backend is asked.
  f.account.signInCall.hold = true;
  f.flow.takeRoutePayload(QStringLiteral("P"));
  f.flow.confirmLink();
  EXPECT_TRUE(f.flow.processing());
  // Releases the held answer; the route below shows the fake's default answer is accepted.
  f.account.signInCall.deliver();
  EXPECT_FALSE(f.flow.processing());
  ASSERT_EQ(f.routes.size(), 1);
  EXPECT_EQ(f.routes.at(0).at(0).toString(), QStringLiteral("/home/connection"));
}

TEST(CredentialFlow, AScreenThatWentAwayDropsTheAnswer) {
  FakeAccount account;
  account.signInCall.hold = true;
  // On the heap so the flow can be deleted while its sign-in is held; the QPointer guard in
  // process lets deliver run afterwards.
  auto* flow = new CredentialFlow(&account, nullptr);
  flow->takeRoutePayload(QStringLiteral("P"));
  flow->confirmLink();
  delete flow;
  account.signInCall.deliver();  // must not touch the deleted flow
  // The payload was sent before the flow went away.
  EXPECT_EQ(account.payloads.size(), 1);
}

TEST(CredentialFlow, ScannedCodesOnePerScanAndAFailedScanCanBeRepeated) {
  Flow f;
  f.account.signInCall.answer = SignInOutcome::rejected;
  // Dropped: startScan has not run, so the flow is not scanning.
  f.flow.codeScanned(QStringLiteral("NOT-SCANNING"));
  EXPECT_TRUE(f.account.payloads.isEmpty());

  f.flow.startScan();
  EXPECT_TRUE(f.flow.scanning());
  f.flow.codeScanned(QStringLiteral("xxkelvra://ABC"));
  // Dropped: the scan ended with the first code.
  f.flow.codeScanned(QStringLiteral("SECOND"));
  EXPECT_FALSE(f.flow.scanning());
  EXPECT_EQ(f.account.payloads, QStringList{QStringLiteral("ABC")});

  // After the failure a new scan takes its own code.
  f.flow.startScan();
  // The upper-case prefix is not stripped, since only the lower-case scheme matches, so the code
  // is sent whole.
  f.flow.codeScanned(QStringLiteral("XXKELVRA://DEF"));
  EXPECT_EQ(f.account.payloads, (QStringList{QStringLiteral("ABC"), QStringLiteral("XXKELVRA://DEF")}));
}

TEST(CredentialFlow, CancelEndsTheScan) {
  Flow f;
  f.flow.startScan();
  f.flow.cancelScan();
  EXPECT_FALSE(f.flow.scanning());
  EXPECT_TRUE(f.account.payloads.isEmpty());
}

TEST(CredentialFlow, TypedCredentialsAreEncryptedWithoutBlanks) {
  // Runs before the Flow is built and before any encoding with the default CipherService encoder.
  test::installTestSettings();
  Flow f;
  // Blanks trim to an empty user name and a null password is empty, so neither pair can be
  // submitted.
  EXPECT_FALSE(f.flow.canSubmit(QStringLiteral("  "), QStringLiteral("pw")));
  EXPECT_FALSE(f.flow.canSubmit(QStringLiteral("alice"), QString()));
  EXPECT_TRUE(f.flow.canSubmit(QStringLiteral(" alice "), QStringLiteral(" pw ")));
  f.flow.submitTyped(QStringLiteral(" alice "), QStringLiteral(" pw "));
  ASSERT_EQ(f.account.payloads.size(), 1);
  const Result<QString> plain = CipherService::decrypt(f.account.payloads.first());
  ASSERT_TRUE(plain.isSuccess());
  // The decrypted text shows both values trimmed, username before password.
  EXPECT_EQ(*plain.valueOrNull(), QStringLiteral(R"({"username":"alice","password":"pw"})"));
}

TEST(CredentialFlow, TypedCredentialsWithoutACipherShowTheSignInFailure) {
  struct Case {
    const char* name;
    bool signup;
    const char* shown;
  };
  const Case cases[] = {
      {"login", false, "Invalid credentials. Please try again."},
      {"sign-up", true, "Failed to validate credentials"},
  };
  for (const Case& c : cases) {
    Flow f(c.signup);
    // What the cipher answers in a deployment that configures none.
    f.flow.setEncoder([](const QString&) -> Result<QString> {
      return Failure{Exception(QStringLiteral("credential cipher is not configured"))};
    });
    f.flow.submitTyped(QStringLiteral("alice"), QStringLiteral("pw"));
    // A failed encode sends nothing and shows the rejection text of the screen in use.
    EXPECT_TRUE(f.account.payloads.isEmpty()) << c.name;
    EXPECT_EQ(f.lastMessage(), QString::fromLatin1(c.shown)) << c.name;
  }
}

// Without a usable service configuration nothing can be asked: typed
// credentials are not even encoded (the program's cipher is the
// configuration's, so encoding fails there), a link's payload is not sent,
// and the message says what is so, on both screens.
TEST(CredentialFlow, WithoutAServiceConfigurationNothingIsSentAndTheMessageSaysWhy) {
  for (bool signup : {false, true}) {
    SCOPED_TRACE(signup ? "sign-up" : "login");
    Flow f(signup);
    // Stops submitTyped before encoding, and stops the link path in process.
    f.account.configured = false;
    int encoded = 0;
    f.flow.setEncoder([&encoded](const QString&) -> Result<QString> {
      ++encoded;
      return Failure{Exception(QStringLiteral("credential cipher is not configured"))};
    });
    f.flow.submitTyped(QStringLiteral("alice"), QStringLiteral("pw"));
    EXPECT_EQ(f.lastMessage(), QStringLiteral("Signing in with a user name and password needs a usable service "
                                              "configuration. Manual Configuration works without it."));
    f.flow.takeRoutePayload(QStringLiteral("PAYLOAD"));
    f.flow.confirmLink();
    EXPECT_EQ(f.lastMessage(), QStringLiteral("Signing in from a link or code needs a usable service configuration. "
                                              "Manual Configuration works without it."));
    // The encoder never ran: submitTyped checks the configuration first.
    EXPECT_EQ(encoded, 0);
    EXPECT_TRUE(f.account.payloads.isEmpty());
    EXPECT_FALSE(f.flow.processing());
    EXPECT_TRUE(f.routes.isEmpty());
  }
}

TEST(CredentialFlow, SignupLinkDecidesTheMainButton) {
  Flow f(true);
  QSignalSpy pages(&f.flow, &CredentialFlow::openPage);
  EXPECT_EQ(f.flow.primaryText(), QStringLiteral("Get Started"));
  f.flow.primaryAction();  // no link: fetches it (none again)
  EXPECT_EQ(f.account.signupCall.calls, 1);
  EXPECT_EQ(f.flow.primaryText(), QStringLiteral("Get Started"));
  EXPECT_TRUE(pages.isEmpty());

  // An empty answer is dropped by fetchSignupLink, so the button keeps fetching.
  f.account.signupCall.answer = QStringLiteral("");
  f.flow.primaryAction();
  EXPECT_FALSE(f.flow.hasSignupLink()) << "an empty link is no link";

  f.account.signupCall.answer = QStringLiteral("https://signup.example.invalid/start");
  // Called directly; the answer arrives at once and switches the button text.
  f.flow.fetchSignupLink();
  EXPECT_EQ(f.flow.primaryText(), QStringLiteral("Subscribe Now"));
  // With a link the button opens it under the title "Sign Up" and fetches nothing.
  f.flow.primaryAction();
  ASSERT_EQ(pages.size(), 1);
  EXPECT_EQ(pages.at(0).at(0).toString(), QStringLiteral("https://signup.example.invalid/start"));
  EXPECT_EQ(pages.at(0).at(1).toString(), QStringLiteral("Sign Up"));
}

}  // namespace
}  // namespace app
