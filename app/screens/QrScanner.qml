import QtQuick
import Varnel.Components

// The code scanner view. This platform has no camera code reader, so the
// square shows the crossed-out camera and the view ends with "Cancel"; a
// reader that reports a code hands its text to codeDetected.
Column {
    id: scanner
    objectName: "qrScanner"
    property var pal
    // Whether a camera picture is shown; never on this platform.
    property bool cameraAvailable: false
    signal codeDetected(string code)
    signal cancelled()

    spacing: 20

    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Scan QR Code"
        font.bold: true
        font.pixelSize: 22
        color: scanner.pal.onSurface
    }

    Rectangle {
        objectName: "cameraSquare"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 280
        height: 280
        radius: 16
        clip: true
        color: Qt.rgba(0, 0, 0, 0.35)
        border.width: 1
        border.color: scanner.pal.outlineVariant

        Column {
            objectName: "cameraUnavailable"
            visible: !scanner.cameraAvailable
            anchors.centerIn: parent
            spacing: 12
            AppIcon {
                objectName: "crossedCamera"
                anchors.horizontalCenter: parent.horizontalCenter
                name: "no_photography"
                size: 64
                color: scanner.pal.muted
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Camera unavailable"
                color: scanner.pal.muted
            }
        }
    }

    AppButton {
        objectName: "scanCancelButton"
        anchors.horizontalCenter: parent.horizontalCenter
        kind: "text"
        text: "Cancel"
        iconName: "close"
        accent: scanner.pal.primary
        onClicked: scanner.cancelled()
    }
}
