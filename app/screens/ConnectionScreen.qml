import QtQuick
import Varnel.Components
import QtQuick.Controls
import Varnel.ViewModels

// The connection tab: the status ring, the one action that fits the state
// and, while connected, traffic, quality, addresses and the session summary.
ScreenPage {
    id: screen
    objectName: "connectionScreen"
    title: "KelvraVPN"

    property ConnectionViewModel vm: ConnectionViewModel {}
    Connections {
        target: screen.vm
        function onMessage(text, milliseconds) { screen.showMessage(text, milliseconds) }
    }

    actions: [
        Rectangle {
            objectName: "durationChip"
            visible: screen.vm.connected
            height: 32
            width: chipRow.implicitWidth + 20
            radius: 16
            color: Qt.rgba(screen.pal.primary.r, screen.pal.primary.g, screen.pal.primary.b, 0.12)
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 6
                AppIcon { name: "timer"; size: 16; color: screen.pal.primary }
                Text {
                    objectName: "durationText"
                    text: screen.vm.duration
                    color: screen.pal.onSurface
                    font.pixelSize: 13
                }
            }
        },
        // Below 720 pixels of window width the home frame has no rail, so
        // the theme button stands here.
        ThemeToggle {
            objectName: "themeButton"
            visible: screen.Window.width > 0 && screen.Window.width < Theme.wideLayoutWidth
            ink: screen.pal.onSurface
        }
    ]

    Flickable {
        id: flick
        objectName: "connectionScroll"
        anchors.fill: parent
        contentHeight: column.height + 40
        boundsBehavior: Flickable.DragOverBounds
        clip: true

        Column {
            id: column
            readonly property real margin: screen.vm.contentMargin(flick.width)
            x: margin
            y: 8
            width: flick.width - 2 * margin
            spacing: 16

            ConnectionHero {
                id: hero
                width: parent.width
                vm: screen.vm
                pal: screen.pal
            }

            NetworkGrid {
                objectName: "networkGrid"
                visible: screen.vm.connected
                width: parent.width
                vm: screen.vm
                pal: screen.pal
            }

            SessionCard {
                objectName: "sessionCard"
                visible: screen.vm.connected
                width: parent.width
                vm: screen.vm
                pal: screen.pal
            }

            WarningBanner {
                objectName: "warningBanner"
                visible: screen.vm.keychainUnavailable
                width: parent.width
                colors: screen.pal
            }

            ErrorBanner {
                objectName: "errorBanner"
                visible: screen.vm.hasError
                width: parent.width
                colors: screen.pal
                message: screen.vm.errorMessage
            }

            // The start-up run found no backend: why, and its report.
            NoticeCard {
                objectName: "startupNotice"
                visible: screen.vm.startupNotice !== ""
                width: parent.width
                pal: screen.pal
                icon: "cloud_off"
                text: screen.vm.startupNotice
                actionText: "Diagnostics"
                onActionClicked: if (screen.router) screen.router.push("/startup", { diagnostics: true })
            }
        }
    }
}
