import QtQuick
import Varnel.Components
import QtQuick.Controls
import Varnel.ViewModels

// The hero card: the pulsing status ring, the state label, traffic and
// quality while connected, and the action area.
Card {
    id: hero
    property ConnectionViewModel vm
    // 0 to 1 in 2 s and back in 2 s while a connect is in progress.
    property real pulse: 0
    // Where the pulse stands in its 4 s, in milliseconds.
    property int pulsePhase: 0

    readonly property color stateColor: vm.ringKind === "connected" ? pal.green
                                      : vm.ringKind === "error" ? pal.error
                                      : vm.ringKind === "idle" ? pal.muted : pal.amber
    padding: 20
    blur: 20

    // The pulse moves in steps of a timer, 12 a second, not with the
    // window's animation clock: the ring grows by less than a pixel a step,
    // which the eye takes for a smooth pulse, and a window drawn in software
    // repaints the ring's square that often and nothing else. It rests while
    // the window is hidden or minimised.
    Timer {
        id: pulseAnimation
        objectName: "pulseAnimation"
        interval: 80
        repeat: true
        running: hero.vm.pulsing && hero.Window.visibility !== Window.Hidden
                 && hero.Window.visibility !== Window.Minimized
        onTriggered: {
            hero.pulsePhase = (hero.pulsePhase + interval) % 4000
            hero.pulse = hero.pulsePhase <= 2000 ? hero.pulsePhase / 2000 : (4000 - hero.pulsePhase) / 2000
        }
        onRunningChanged: if (!running && !hero.vm.pulsing) {
            hero.pulsePhase = 0
            hero.pulse = 0
        }
    }

    Column {
        width: parent.width
        spacing: 16

        Item {
            width: parent.width
            height: 160
            Rectangle {
                id: glow
                anchors.centerIn: ring
                width: ring.width + (hero.vm.pulsing ? 24 : 8)
                height: width
                radius: width / 2
                scale: ring.scale
                color: Qt.rgba(hero.stateColor.r, hero.stateColor.g, hero.stateColor.b, hero.vm.pulsing ? 0.3 * 0.4 : 0.1 * 0.4)
            }
            Rectangle {
                id: ring
                objectName: "statusRing"
                anchors.centerIn: parent
                width: 140
                height: 140
                radius: 70
                scale: hero.vm.pulsing ? 1 + 0.08 * hero.pulse : 1
                border.width: 3
                border.color: Qt.rgba(hero.stateColor.r, hero.stateColor.g, hero.stateColor.b, 0.7)
                color: Qt.rgba(hero.stateColor.r, hero.stateColor.g, hero.stateColor.b,
                               hero.vm.pulsing ? 0.15 + 0.15 * hero.pulse : 0.12)
                // The icon font has the filled shield only; the outlined one of
                // the idle state is drawn.
                ShieldIcon {
                    objectName: "ringShield"
                    visible: hero.vm.ringKind === "idle"
                    anchors.centerIn: parent
                    size: 56
                    filled: false
                    color: hero.stateColor
                }
                AppIcon {
                    objectName: "ringIcon"
                    visible: hero.vm.ringKind !== "idle"
                    anchors.centerIn: parent
                    size: 56
                    color: hero.stateColor
                    name: hero.vm.ringKind === "connected" ? "shield"
                        : hero.vm.ringKind === "error" ? "error" : "sync"
                }
            }
        }

        Text {
            objectName: "stateLabel"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: hero.vm.stateLabel
            color: hero.stateColor
            font.pixelSize: 24
            font.weight: Font.DemiBold
        }

        Text {
            objectName: "otherDeviceText"
            visible: hero.vm.otherDeviceEnded
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Your session was ended because another device connected using your account."
            color: hero.pal.error
        }

        Row {
            visible: hero.vm.connected
            width: parent.width
            spacing: 12
            TrafficCard {
                objectName: "uploadCard"
                width: (parent.width - 12) / 2
                pal: hero.pal
                icon: "arrow_upward"
                label: "Upload"
                value: hero.vm.upload
                accent: hero.pal.tertiary
            }
            TrafficCard {
                objectName: "downloadCard"
                width: (parent.width - 12) / 2
                pal: hero.pal
                icon: "arrow_downward"
                label: "Download"
                value: hero.vm.download
                accent: hero.pal.primary
            }
        }

        QualityIndicator {
            objectName: "qualityIndicator"
            visible: hero.vm.connected
            anchors.horizontalCenter: parent.horizontalCenter
            pal: hero.pal
            bars: hero.vm.qualityBars
            quality: hero.vm.quality
            text: hero.vm.qualityText
        }

        // The action area.
        Column {
            width: parent.width
            spacing: 8

            AppButton {
                objectName: "disconnectButton"
                visible: hero.vm.action === "disconnect"
                width: parent.width
                height: 52
                text: "Disconnect"
                iconName: "stop"
                accent: hero.pal.error
                onAccent: hero.pal.onError
                disabledInk: hero.pal.onSurface
                onClicked: hero.vm.disconnectVpn()
            }

            Text {
                objectName: "reconnectStatus"
                visible: (hero.vm.action === "cancel" || hero.vm.action === "disconnecting") && hero.vm.reconnectStatus !== ""
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: hero.vm.reconnectStatus
                color: hero.pal.muted
            }

            AppButton {
                objectName: "cancelButton"
                visible: hero.vm.action === "cancel" || hero.vm.action === "disconnecting"
                enabled: hero.vm.action === "cancel"
                width: parent.width
                height: 52
                kind: "tonal"
                busy: true
                text: hero.vm.action === "disconnecting" ? "Disconnecting\u2026" : "Cancel"
                accent: hero.pal.secondaryContainer
                onAccent: hero.pal.onSecondaryContainer
                disabledInk: hero.pal.onSurface
                onClicked: hero.vm.disconnectVpn()
            }

            AppButton {
                objectName: "connectButton"
                visible: hero.vm.action === "connect"
                width: parent.width
                height: 52
                text: "Connect"
                iconName: "power_settings_new"
                accent: hero.pal.primary
                onAccent: hero.pal.onPrimary
                disabledInk: hero.pal.onSurface
                onClicked: hero.vm.connectVpn()
            }

            Column {
                objectName: "noProfile"
                visible: hero.vm.action === "noProfile"
                width: parent.width
                spacing: 4
                AppIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "settings"
                    size: 32
                    color: hero.pal.muted
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "No connection configured"
                    color: hero.pal.onSurface
                    font.weight: Font.DemiBold
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Add your VPN server details in Settings"
                    color: hero.pal.muted
                }
            }
        }
    }
}
