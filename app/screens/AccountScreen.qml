import QtQuick
import QtQuick.Controls
import Varnel.ViewModels

// The account tab: the signed-in account, its subscription, the backend's
// pages, refresh, logout and support.
ScreenPage {
    id: screen
    objectName: "accountScreen"
    title: "Account"

    property AccountViewModel vm: AccountViewModel {}

    Connections {
        target: screen.vm
        function onMessage(text, milliseconds) {
            screen.showMessage(text, milliseconds, milliseconds === 0 ? "Copy" : "")
        }
        function onOpenPage(url, title, refreshAfter) {
            screen.awaitingPage = refreshAfter
            screen.pushPage(url, title, refreshAfter)
        }
        function onNavigate(route) { screen.navigate(route) }
    }
    Connections {
        target: screen.messageBar
        function onActionTriggered() { screen.vm.copySupportEmail() }
    }

    // A backend page is open over this screen; its closing refreshes.
    property bool awaitingPage: false
    function pageClosed(refreshAfter) { vm.pageClosed(refreshAfter) }
    Connections {
        target: screen.router
        function onPopped() {
            if (!screen.awaitingPage) return
            screen.awaitingPage = false
            screen.pageClosed(true)
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.height + 48
        clip: true
        visible: screen.vm.hasAccount

        Column {
            id: column
            readonly property real margin: Math.max(20, (flick.width - 720) / 2)
            x: margin
            y: 8
            width: flick.width - 2 * margin
            spacing: 12

            SectionLabel { pal: screen.pal; text: "Account" }
            Card {
                objectName: "accountCard"
                width: parent.width
                pal: screen.pal
                Column {
                    width: parent.width
                    ListRow { objectName: "usernameRow"; pal: screen.pal; icon: "person"; title: "Username"; subtitle: screen.vm.username }
                    Rectangle { visible: expiryRow.visible; width: parent.width; height: 1; color: screen.pal.outlineVariant }
                    ListRow {
                        id: expiryRow
                        objectName: "expiryRow"
                        visible: screen.vm.showExpiry
                        pal: screen.pal
                        icon: "calendar_today"
                        title: "Subscription Expiry"
                        subtitle: screen.vm.expiry
                        Rectangle {
                            objectName: "expiryBadge"
                            visible: screen.vm.badgeText !== ""
                            width: badgeText.implicitWidth + 20
                            height: 24
                            radius: 12
                            color: screen.vm.badgeKind === "expired" ? screen.pal.errorContainer
                                 : screen.vm.badgeKind === "soon" ? screen.pal.tertiaryContainer
                                 : Qt.rgba(screen.pal.muted.r, screen.pal.muted.g, screen.pal.muted.b, 0.15)
                            Text {
                                id: badgeText
                                objectName: "badgeText"
                                anchors.centerIn: parent
                                text: screen.vm.badgeText
                                font.pixelSize: 11
                                font.weight: Font.DemiBold
                                color: screen.vm.badgeKind === "expired" ? screen.pal.onErrorContainer
                                     : screen.vm.badgeKind === "soon" ? screen.pal.onTertiaryContainer : screen.pal.muted
                            }
                        }
                    }
                    Rectangle { width: parent.width; height: 1; color: screen.pal.outlineVariant }
                    ListRow { objectName: "extendRow"; pal: screen.pal; icon: "open_in_new"; title: "Extend Subscription"; tappable: true; chevron: true; onClicked: screen.vm.openExtendPage() }
                    Rectangle { width: parent.width; height: 1; color: screen.pal.outlineVariant }
                    ListRow { objectName: "adminRow"; pal: screen.pal; icon: "admin_panel_settings"; title: "Account Administration"; tappable: true; chevron: true; onClicked: screen.vm.openAdminPage() }
                    Rectangle { width: parent.width; height: 1; color: screen.pal.outlineVariant }
                    ListRow { objectName: "refreshRow"; pal: screen.pal; icon: "refresh"; title: "Refresh Connection Info"; tappable: true; chevron: true; onClicked: screen.vm.refresh() }
                    Rectangle { width: parent.width; height: 1; color: screen.pal.outlineVariant }
                    ListRow {
                        objectName: "logoutRow"
                        pal: screen.pal
                        icon: "logout"
                        iconColor: screen.pal.error
                        title: "Logout"
                        subtitle: "Clear saved credentials"
                        tappable: !screen.vm.busy
                        onClicked: logoutDialog.open()
                    }
                }
            }

            SectionLabel { pal: screen.pal; text: "Support" }
            Card {
                objectName: "supportCard"
                width: parent.width
                pal: screen.pal
                Column {
                    width: parent.width
                    // Rows of values the deployment does not configure are left out.
                    ListRow { objectName: "supportRow"; visible: screen.vm.supportEmail !== ""; pal: screen.pal; icon: "mail"; title: "Contact Support"; subtitle: screen.vm.supportEmail; tappable: true; onClicked: screen.vm.showSupport() }
                    Rectangle { visible: screen.vm.supportEmail !== ""; width: parent.width; height: 1; color: screen.pal.outlineVariant }
                    ListRow { objectName: "faqRow"; visible: screen.vm.hasHelpPage; pal: screen.pal; icon: "help_outline"; title: "FAQ & Troubleshooting"; subtitle: "Tips for restricted regions and common issues"; tappable: true; chevron: true; onClicked: screen.vm.openHelpPage() }
                    Rectangle { visible: screen.vm.hasHelpPage; width: parent.width; height: 1; color: screen.pal.outlineVariant }
                    ListRow { pal: screen.pal; icon: "devices"; title: "Device Limit Policy"; subtitle: "One device per account \u2014 connecting a second device will disconnect this session" }
                }
            }
        }
    }

    ConfirmDialog {
        id: logoutDialog
        objectName: "logoutDialog"
        pal: screen.pal
        icon: "logout"
        title: "Logout"
        message: "Clear saved credentials and return to login?"
        confirmText: "Logout"
        destructive: true
        onConfirmed: screen.vm.logout()
    }
}
