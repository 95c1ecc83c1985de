import QtQuick
import Varnel.Components
import Varnel.ViewModels

// Hands a backend page to the default browser and waits for the user to
// come back. Closing it by either button gives nothing back.
ScreenPage {
    id: screen
    objectName: "webViewScreen"
    property string url: page && page.extra && page.extra.url ? page.extra.url : ""
    property string pageTitle: page && page.extra && page.extra.title ? page.extra.title : ""
    property WebPageViewModel vm: WebPageViewModel { url: screen.url; title: screen.pageTitle }

    title: vm.caption
    leading: "close"

    Component.onCompleted: Qt.callLater(vm.openExternal)

    Connections {
        target: screen.vm
        function onMessage(text, milliseconds) { screen.showMessage(text, milliseconds) }
    }

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16
        AppIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "web"
            size: 72
            color: "grey"
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "This page has been opened in your default browser."
            color: screen.pal.onSurface
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 12
            text: "After completing your changes in the browser,\nreturn here and tap \"Done\"."
            color: screen.pal.muted
        }
        AppButton {
            objectName: "openBrowserButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Open in Browser"
            iconName: "open_in_new"
            accent: screen.pal.primary
            onAccent: screen.pal.onPrimary
            onClicked: screen.vm.openExternal()
        }
        AppButton {
            objectName: "doneButton"
            anchors.horizontalCenter: parent.horizontalCenter
            kind: "outlined"
            text: "Done"
            iconName: "check"
            accent: screen.pal.primary
            outlineColor: screen.pal.outline
            onClicked: screen.closeRequested()
        }
    }
}
