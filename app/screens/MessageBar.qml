import QtQuick
import QtQuick.Controls
import Varnel.Components

// The bar at the bottom of the window for transient messages. A message
// shown for 0 ms stays until it is dismissed or its action is used.
Rectangle {
    id: bar
    property var pal
    property string text
    property string actionText
    signal actionTriggered()

    function show(message, milliseconds, action) {
        text = message
        actionText = action || ""
        visible = true
        if (milliseconds > 0) {
            hideTimer.interval = milliseconds
            hideTimer.restart()
        } else {
            hideTimer.stop()
        }
    }

    objectName: "messageBar"
    visible: false
    z: 100
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 16
    width: Math.min(parent.width - 32, 560)
    height: Math.max(48, row.implicitHeight + 16)
    radius: 10
    // The snack bar stands out in the inverse colours of the page.
    color: pal ? pal.inverseSurface : Theme.colors.inverseSurface
    readonly property color ink: pal ? pal.inverseOnSurface : Theme.colors.inverseOnSurface

    Timer {
        id: hideTimer
        onTriggered: bar.visible = false
    }

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: parent.width - 32
        spacing: 8
        Text {
            objectName: "messageText"
            width: parent.width - (actionButton.visible ? actionButton.width + 8 : 0) - (closeButton.visible ? closeButton.width + 8 : 0)
            anchors.verticalCenter: parent.verticalCenter
            text: bar.text
            wrapMode: Text.Wrap
            color: bar.ink
        }
        AppButton {
            id: actionButton
            objectName: "messageAction"
            visible: bar.actionText !== ""
            anchors.verticalCenter: parent.verticalCenter
            kind: "text"
            text: bar.actionText
            accent: bar.pal ? bar.pal.inversePrimary : Theme.colors.inversePrimary
            onClicked: {
                bar.actionTriggered()
                bar.visible = false
            }
        }
        ToolButton {
            id: closeButton
            objectName: "messageDismiss"
            visible: !hideTimer.running
            anchors.verticalCenter: parent.verticalCenter
            contentItem: AppIcon { name: "close"; size: 20; color: bar.ink }
            onClicked: bar.visible = false
        }
    }
}
