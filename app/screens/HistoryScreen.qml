import QtQuick
import Varnel.Components
import QtQuick.Controls
import Varnel.ViewModels

// "/history": the finished sessions, newest first, and clearing them.
ScreenPage {
    id: screen
    objectName: "historyScreen"
    title: "Connection History"
    leading: "back"

    property HistoryViewModel vm: HistoryViewModel {}

    Connections {
        target: screen.vm
        function onMessage(text, milliseconds) { screen.showMessage(text, milliseconds) }
    }

    actions: [
        ToolButton {
            objectName: "clearHistoryButton"
            visible: !screen.vm.empty
            // Not over the dialog it opens.
            ToolTip.visible: hovered && !clearDialog.opened
            ToolTip.text: "Clear History"
            contentItem: AppIcon { name: "cleaning_services"; color: screen.pal.onSurface }
            onClicked: clearDialog.open()
        }
    ]

    Column {
        objectName: "emptyHistory"
        visible: screen.vm.empty
        anchors.centerIn: parent
        spacing: 8
        AppIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "history"; size: 48; color: screen.pal.muted }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "No connection history"; color: screen.pal.onSurface; font.pixelSize: 16 }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Sessions will appear here after disconnecting"; color: screen.pal.muted; font.pixelSize: 12 }
    }

    ListView {
        id: list
        objectName: "historyList"
        visible: !screen.vm.empty
        anchors.fill: parent
        anchors.leftMargin: Math.max(16, (width - 720) / 2)
        anchors.rightMargin: anchors.leftMargin
        anchors.topMargin: 8
        clip: true
        model: screen.vm.records
        delegate: HistoryCard {
            width: list.width
            pal: screen.pal
            record: modelData
        }
    }

    ConfirmDialog {
        id: clearDialog
        objectName: "clearHistoryDialog"
        pal: screen.pal
        icon: "cleaning_services"
        title: "Clear History"
        message: "Delete all connection records?"
        confirmText: "Clear"
        onConfirmed: screen.vm.clear()
    }
}
