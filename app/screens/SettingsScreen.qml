import QtQuick
import QtQuick.Controls
import Varnel.ViewModels

// The settings tab. Every change is stored at once; there is no save button.
ScreenPage {
    id: screen
    objectName: "settingsScreen"
    title: "Settings"

    property SettingsViewModel vm: SettingsViewModel {}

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
        objectName: "settingsScroll"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: nextConnectNotice.visible ? nextConnectNotice.top : parent.bottom
        anchors.bottomMargin: nextConnectNotice.visible ? 12 : 0
        contentHeight: column.height + 48
        // The notice that comes leaves the control the user is at in view.
        onHeightChanged: screen.keepInView(flick, Window.activeFocusItem)
        boundsBehavior: Flickable.DragOverBounds
        clip: true

        // A tap outside a field takes the keyboard focus away.
        MouseArea {
            width: flick.width
            height: Math.max(flick.contentHeight, flick.height)
            onPressed: (mouse) => { screen.forceActiveFocus(); mouse.accepted = false }
        }

        Column {
            id: column
            readonly property real margin: Math.max(20, (flick.width - 720) / 2)
            x: margin
            y: 8
            width: flick.width - 2 * margin
            spacing: 12

            SectionLabel { pal: screen.pal; text: "Startup" }
            Card {
                objectName: "startupCard"
                visible: screen.vm.preferencesLoaded
                width: parent.width
                pal: screen.pal
                SwitchRow {
                    pal: screen.pal
                    title: "Auto-Connect on Launch"
                    subtitle: "Connect to last used profile at startup"
                    switchName: "autoConnectSwitch"
                    checked: screen.vm.autoConnect
                    onToggled: (on) => screen.vm.setAutoConnect(on)
                }
            }

            SettingsAuthSection {
                objectName: "authSection"
                visible: screen.vm.hasProfile && screen.vm.showAuthentication
                width: parent.width
                pal: screen.pal
                vm: screen.vm
            }
            SettingsProtocolSection {
                objectName: "protocolSection"
                visible: screen.vm.hasProfile
                width: parent.width
                pal: screen.pal
                vm: screen.vm
            }
            SettingsConnectionSection {
                objectName: "connectionSection"
                visible: screen.vm.hasProfile
                width: parent.width
                pal: screen.pal
                vm: screen.vm
                onAdvancedRouting: screen.pushRoute("/settings/routing")
            }

            Column {
                objectName: "proxySection"
                visible: screen.vm.hasProfile
                width: parent.width
                spacing: 8
                SectionLabel { pal: screen.pal; text: "Proxy" }
                Card {
                    width: parent.width
                    pal: screen.pal
                    Column {
                        width: parent.width
                        spacing: 12
                        ChoiceRow {
                            width: parent.width
                            pal: screen.pal
                            namePrefix: "proxy"
                            // ProxyType: none 0, http 1, socks5 2
                            current: screen.vm.proxyType
                            choices: [{ text: "None", value: 0 },
                                      { text: "HTTP", value: 1 },
                                      { text: "SOCKS5", value: 2 }]
                            onChosen: (value) => screen.vm.setProxyType(value)
                        }
                        Row {
                            visible: screen.vm.proxyType !== 0
                            width: parent.width
                            spacing: 8
                            LabeledField {
                                width: (parent.width - 8) * 0.75
                                pal: screen.pal
                                model: screen.vm
                                field: "proxyServer"
                                label: "Proxy Server"
                            }
                            LabeledField {
                                width: (parent.width - 8) * 0.25
                                pal: screen.pal
                                model: screen.vm
                                field: "proxyPort"
                                label: "Port"
                                number: true
                            }
                        }
                        LabeledField {
                            visible: screen.vm.proxyType !== 0
                            width: parent.width
                            pal: screen.pal
                            model: screen.vm
                            field: "proxyUsername"
                            label: "Proxy Username (optional)"
                        }
                        LabeledField {
                            visible: screen.vm.proxyType !== 0
                            width: parent.width
                            pal: screen.pal
                            model: screen.vm
                            field: "proxyPassword"
                            label: "Proxy Password (optional)"
                            secret: true
                        }
                    }
                }
            }

            SectionLabel { pal: screen.pal; text: "Diagnostics" }
            Card {
                width: parent.width
                pal: screen.pal
                Column {
                    width: parent.width
                    SwitchRow {
                        pal: screen.pal
                        icon: "bug_report"
                        title: "Verbose Logging"
                        subtitle: "Include debug-level messages in log"
                        switchName: "verboseSwitch"
                        checked: screen.vm.verboseLogging
                        onToggled: (on) => screen.vm.setVerboseLogging(on)
                    }
                    ListRow {
                        objectName: "clearLogRow"
                        pal: screen.pal
                        icon: "cleaning_services"
                        title: "Clear Log"
                        subtitle: "Remove all log entries"
                        tappable: true
                        onClicked: screen.vm.clearLog()
                    }
                    ListRow {
                        objectName: "historyRow"
                        pal: screen.pal
                        icon: "history"
                        title: "Connection History"
                        subtitle: screen.vm.historySubtitle
                        tappable: true
                        chevron: true
                        onClicked: screen.pushRoute("/history")
                    }
                }
            }

            SectionLabel { pal: screen.pal; text: "Troubleshooting" }
            Card {
                width: parent.width
                pal: screen.pal
                Column {
                    width: parent.width
                    spacing: 4
                    ListRow { pal: screen.pal; icon: "language"; title: "DNS Override"; subtitle: screen.vm.dnsOverrideText }
                    ListRow {
                        pal: screen.pal
                        icon: "info"
                        title: "Connection Quality"
                        subtitle: "Check the quality indicator on the Connect screen. If \"throttled\" persists, try a different server."
                    }
                    // Left out when no support address is configured.
                    ListRow { objectName: "supportRow"; visible: screen.vm.supportText !== ""; pal: screen.pal; icon: "mail"; title: "Still Having Issues?"; subtitle: screen.vm.supportText }
                }
            }
        }
    }
}
