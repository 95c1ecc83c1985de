import QtQuick
import QtQuick.Controls
import Varnel.ViewModels

// "/settings/routing": pushed and custom routes of the first profile.
ScreenPage {
    id: screen
    objectName: "routingScreen"
    title: "Advance Routing"
    leading: "back"

    property RoutingViewModel vm: RoutingViewModel {}

    Connections {
        target: screen.vm
        function onMessage(text, milliseconds) { screen.showMessage(text, milliseconds) }
    }

    // Pinned below the settings, so that it shows where the user is and
    // the settings do not move when it comes.
    NoticeCard {
        id: nextConnectNotice
        objectName: "nextConnectNotice"
        visible: screen.vm.nextConnectNotice !== ""
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        x: Math.max(20, (parent.width - 720) / 2)
        width: parent.width - 2 * x
        pal: screen.pal
        text: screen.vm.nextConnectNotice
    }

    Flickable {
        id: flick
        objectName: "routingScroll"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: nextConnectNotice.visible ? nextConnectNotice.top : parent.bottom
        anchors.bottomMargin: nextConnectNotice.visible ? 12 : 0
        contentHeight: column.height + 48
        // The notice that comes leaves the control the user is at in view.
        onHeightChanged: screen.keepInView(flick, Window.activeFocusItem)
        clip: true

        Column {
            id: column
            readonly property real margin: Math.max(20, (flick.width - 720) / 2)
            x: margin
            y: 8
            width: flick.width - 2 * margin
            spacing: 12

            Text {
                objectName: "noProfileText"
                visible: !screen.vm.hasProfile
                width: parent.width
                wrapMode: Text.Wrap
                text: "There is no connection profile yet. Sign in or add a server, then set its routes here."
                color: screen.pal.muted
            }

            Card {
                width: parent.width
                pal: screen.pal
                enabled: screen.vm.hasProfile
                opacity: enabled ? 1 : 0.5
                Column {
                    width: parent.width
                    SwitchRow {
                        pal: screen.pal
                        title: "Accept Pushed Routes"
                        subtitle: "Accept routes pushed by the VPN server"
                        switchName: "acceptPushedSwitch"
                        checked: screen.vm.acceptPushedRoutes
                        onToggled: (on) => screen.vm.setAcceptPushedRoutes(on)
                    }
                    SwitchRow {
                        pal: screen.pal
                        title: "Enable Custom Routes"
                        subtitle: "Define your own included/excluded routes"
                        switchName: "customRoutesSwitch"
                        checked: screen.vm.enableCustomRoutes
                        onToggled: (on) => screen.vm.setEnableCustomRoutes(on)
                    }
                }
            }

            Column {
                objectName: "routeLists"
                visible: screen.vm.enableCustomRoutes && screen.vm.hasProfile
                width: parent.width
                spacing: 12
                SectionLabel { pal: screen.pal; text: "IPv4 Routes" }
                Card {
                    width: parent.width
                    pal: screen.pal
                    Column {
                        width: parent.width
                        spacing: 12
                        RouteField { pal: screen.pal; vm: screen.vm; list: "ipv4Included"; label: "IPv4 Included Routes"; hint: "10.0.0.0/8,192.168.0.0/16" }
                        RouteField { pal: screen.pal; vm: screen.vm; list: "ipv4Excluded"; label: "IPv4 Excluded Routes"; hint: "172.16.0.0/12" }
                    }
                }
                SectionLabel { pal: screen.pal; text: "IPv6 Routes" }
                Card {
                    width: parent.width
                    pal: screen.pal
                    Column {
                        width: parent.width
                        spacing: 12
                        RouteField { pal: screen.pal; vm: screen.vm; list: "ipv6Included"; label: "IPv6 Included Routes"; hint: "fd00::/8,2001:db8::/32" }
                        RouteField { pal: screen.pal; vm: screen.vm; list: "ipv6Excluded"; label: "IPv6 Excluded Routes"; hint: "fe80::/10" }
                    }
                }
            }
        }
    }
}
