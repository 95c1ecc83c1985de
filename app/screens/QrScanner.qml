import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The code scanner view. This platform has no camera code reader, so the
// square shows the crossed-out camera and the view ends with "Cancel"; a
// reader that reports a code hands its text to codeDetected.
Column {
    id: scanner
    objectName: "qrScanner"
    property ScreenColors pal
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
        border.color: scanner.pal.outline

        Column {
            objectName: "cameraUnavailable"
            visible: !scanner.cameraAvailable
            anchors.centerIn: parent
            spacing: 12
            Canvas {
                id: crossedCamera
                objectName: "crossedCamera"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64
                height: 64
                property color ink: scanner.pal.muted
                onInkChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.strokeStyle = ink
                    ctx.lineWidth = 4
                    ctx.lineJoin = "round"
                    // body, lens and the viewfinder bump
                    ctx.strokeRect(6, 20, 52, 34)
                    ctx.beginPath()
                    ctx.arc(32, 37, 10, 0, 2 * Math.PI)
                    ctx.stroke()
                    ctx.strokeRect(22, 12, 20, 8)
                    // the stroke that crosses it out
                    ctx.beginPath()
                    ctx.moveTo(4, 4)
                    ctx.lineTo(60, 60)
                    ctx.stroke()
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Camera unavailable"
                color: scanner.pal.muted
            }
        }
    }

    Button {
        objectName: "scanCancelButton"
        anchors.horizontalCenter: parent.horizontalCenter
        flat: true
        text: "\u2715  Cancel"
        palette.buttonText: scanner.pal.primary
        Material.foreground: scanner.pal.primary
        onClicked: scanner.cancelled()
    }
}
