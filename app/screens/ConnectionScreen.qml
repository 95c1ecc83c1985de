import QtQuick
import QtQuick.Controls
import Varnel.ViewModels

// The connection tab: the status ring, the one action that fits the state
// and, while connected, traffic, quality, addresses and the session summary.
ScreenPage {
    id: screen
    objectName: "connectionScreen"
    title: "KelvraVPN"

    property ConnectionViewModel vm: ConnectionViewModel {}
    // The theme provider of the shell, once the main frame exists.
    property var theme: typeof App !== "undefined" && App ? App.theme : null
    readonly property string themeMode: theme && theme.modeName ? theme.modeName : "system"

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
                Glyph { name: "timer"; size: 16; color: screen.pal.primary }
                Text {
                    objectName: "durationText"
                    text: screen.vm.duration
                    color: screen.pal.onSurface
                    font.pixelSize: 13
                }
            }
        },
        ToolButton {
            objectName: "themeButton"
            visible: screen.width < 720
            ToolTip.visible: hovered
            ToolTip.text: "Theme: " + (screen.themeMode === "light" ? "Light" : screen.themeMode === "dark" ? "Dark" : "System")
            contentItem: Glyph {
                name: screen.themeMode === "light" ? "light" : screen.themeMode === "dark" ? "darkMode" : "auto"
                color: screen.pal.onSurface
            }
            onClicked: if (screen.theme) screen.theme.toggle()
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

            Banner {
                objectName: "warningBanner"
                visible: screen.vm.keychainUnavailable
                width: parent.width
                pal: screen.pal
                icon: "keyOff"
                tint: screen.pal.tertiary
                textColor: screen.pal.muted
                text: "Credentials cannot be saved on this build \u2014 sign your app to enable secure storage, or re-enter them each session."
            }

            Banner {
                objectName: "errorBanner"
                visible: screen.vm.hasError
                width: parent.width
                pal: screen.pal
                icon: "error"
                tint: screen.pal.error
                textColor: screen.pal.onErrorContainer
                text: screen.vm.errorMessage
            }
        }
    }
}
