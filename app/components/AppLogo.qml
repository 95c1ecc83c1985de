import QtQuick

// The application icon, size × size, with a margin of 8 on every side.
Item {
    property real size: 32
    implicitWidth: size + 16
    implicitHeight: size + 16

    Image {
        objectName: "appLogoImage"
        x: 8
        y: 8
        width: parent.size
        height: parent.size
        source: Qt.resolvedUrl("assets/icon/app_icon.png")
        sourceSize.width: 256
        sourceSize.height: 256
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
