import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnel.Core
import Varnel.Components

// The router's page for a location that matches no route.
Rectangle {
    objectName: "notFoundScreen"
    property var page: ({})
    color: Theme.colors.surface

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Page not found"
            font.pixelSize: 22
            font.bold: true
            color: Theme.colors.onSurface
        }
        Label {
            objectName: "notFoundLocation"
            Layout.alignment: Qt.AlignHCenter
            text: App.router ? App.router.displayLocation(page.location || "") : ""
            color: Theme.colors.onSurfaceVariant
        }
        AppButton {
            objectName: "notFoundBack"
            Layout.alignment: Qt.AlignHCenter
            text: App.router && App.router.depth > 1 ? "Back" : "Start"
            onClicked: {
                if (!App.router.back()) App.router.go("/startup")
            }
        }
    }
}
