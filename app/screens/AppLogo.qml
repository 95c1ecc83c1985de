import QtQuick

// The application's mark at `size` pixels with a margin of 8.
Item {
    id: logo
    objectName: "appLogo"
    property real size: 64
    width: size + 16
    height: size + 16
    Rectangle {
        anchors.centerIn: parent
        width: logo.size
        height: logo.size
        radius: logo.size / 4
        color: "#3DACC7"
        Text {
            anchors.centerIn: parent
            text: "\u26E8"
            color: "white"
            font.pixelSize: logo.size * 0.55
        }
    }
}
