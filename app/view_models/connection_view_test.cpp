/*
 * Tests the free display functions of connection_view. A parameterised table of ten VpnState
 * values checks the ring, pulse and action with and without a profile, and further tests cover
 * layout numbers, quality bars and texts, and the dash and encryption strings. Each parameterised
 * case is named after valueName of its state.
 */
#include "view_models/connection_view.h"

#include <gtest/gtest.h>

#include "core/gtest_qt_printers.h"

namespace app {
namespace {

struct StateCase {
  VpnState state;
  RingKind ring;
  bool pulses;
  ConnectionAction withProfile;
  ConnectionAction withoutProfile;
};

class ConnectionStates : public testing::TestWithParam<StateCase> {};

TEST_P(ConnectionStates, DecideRingPulseAndAction) {
  const StateCase& c = GetParam();
  EXPECT_EQ(ringKind(c.state), c.ring);
  EXPECT_EQ(ringPulses(c.state), c.pulses);
  // The reconnectPending argument keeps its default of false here, so only the state and the
  // profile decide.
  EXPECT_EQ(connectionAction(c.state, true), c.withProfile);
  EXPECT_EQ(connectionAction(c.state, false), c.withoutProfile);
}

using A = ConnectionAction;
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionStates,
    testing::Values(StateCase{VpnState::disconnected, RingKind::idle, false, A::connect, A::noProfile},
                    StateCase{VpnState::connectingTcp, RingKind::progress, true, A::cancel, A::cancel},
                    StateCase{VpnState::sslHandshake, RingKind::progress, true, A::cancel, A::cancel},
                    StateCase{VpnState::authenticating, RingKind::progress, true, A::cancel, A::cancel},
                    StateCase{VpnState::establishingSession, RingKind::progress, true, A::cancel, A::cancel},
                    StateCase{VpnState::configuringAdapter, RingKind::progress, true, A::cancel, A::cancel},
                    StateCase{VpnState::connected, RingKind::connected, false, A::disconnect, A::disconnect},
                    StateCase{VpnState::reconnecting, RingKind::progress, true, A::cancel, A::cancel},
                    StateCase{VpnState::disconnecting, RingKind::progress, false, A::disconnecting,
                              A::disconnecting},
                    StateCase{VpnState::errorState, RingKind::error, false, A::connect, A::noProfile}),
    [](const auto& info) { return valueName(info.param.state).toStdString(); });

TEST(ConnectionLayout, MarginAndGridFollowTheWidth) {
  EXPECT_EQ(contentMargin(400), 20);
  // At exactly the floor: (760 - 720) / 2 = 20.
  EXPECT_EQ(contentMargin(760), 20);
  EXPECT_EQ(contentMargin(1000), 140);
  EXPECT_EQ(gridColumns(299), 1);
  EXPECT_EQ(gridColumns(300), 2);
  EXPECT_EQ(gridTileWidth(299), 299);
  // Two columns with one 8-pixel gap: (308 - 8) / 2 = 150.
  EXPECT_EQ(gridTileWidth(308), 150);
}

TEST(ConnectionQualityIndicator, BarsAndTexts) {
  EXPECT_EQ(qualityBars(ConnectionQuality::good), 4);
  EXPECT_EQ(qualityBars(ConnectionQuality::throttled), 3);
  EXPECT_EQ(qualityBars(ConnectionQuality::degraded), 2);
  EXPECT_EQ(qualityText(ConnectionQuality::good), QStringLiteral("Connection quality: good"));
  EXPECT_EQ(qualityText(ConnectionQuality::throttled), QStringLiteral("Connection may be throttled"));
  EXPECT_EQ(qualityText(ConnectionQuality::degraded), QStringLiteral("Connection degraded"));
}

// The session card names what is known: the session is in TLS, whose cipher
// the engine does not tell, and a UDP fast path the server may seal or not.
TEST(ConnectionTexts, DashForEmptyAndWhatIsKnownOfTheEncryption) {
  EXPECT_EQ(orDash(QString()), QString::fromUtf8("\u2014"));
  EXPECT_EQ(orDash(QStringLiteral("10.0.0.2")), QStringLiteral("10.0.0.2"));
  EXPECT_EQ(encryptionText(false), QStringLiteral("TLS"));
  EXPECT_EQ(encryptionText(true), QStringLiteral("TLS (UDP: server's choice)"));
}

}  // namespace
}  // namespace app
