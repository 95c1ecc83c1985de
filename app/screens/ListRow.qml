import QtQuick
import Varnel.Components
import QtQuick.Controls

// One row of a card: an icon, a title with an optional subtitle, and a
// trailing item (a switch, a badge, a chevron). Tapping it emits `clicked`
// when `tappable` is set.
Item {
    id: row
    property var pal
    property string icon
    property color iconColor: pal ? pal.primary : "black"
    property string title
    property color titleColor: pal ? pal.onSurface : "black"
    property string subtitle
    property bool tappable: false
    property bool chevron: false
    default property alias trailing: trailingBox.data
    signal clicked()

    width: parent ? parent.width : 300
    implicitHeight: Math.max(52, texts.implicitHeight + 16)

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: mouse.pressed && row.tappable ? Qt.rgba(0.5, 0.5, 0.5, 0.12) : "transparent"
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: row.tappable
        onClicked: row.clicked()
    }
    AppIcon {
        id: glyph
        visible: row.icon !== ""
        name: row.icon
        color: row.iconColor
        width: 28
        anchors.verticalCenter: parent.verticalCenter
    }
    Column {
        id: texts
        anchors.verticalCenter: parent.verticalCenter
        x: glyph.visible ? 40 : 0
        width: parent.width - x - trailingBox.width - (chev.visible ? 20 : 0) - 8
        spacing: 2
        Text {
            width: parent.width
            text: row.title
            color: row.titleColor
            font.pixelSize: 15
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "subtitle"
            visible: row.subtitle !== ""
            width: parent.width
            text: row.subtitle
            color: row.pal ? row.pal.muted : "gray"
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
    Item {
        id: trailingBox
        anchors.right: chev.visible ? chev.left : parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
    AppIcon {
        id: chev
        visible: row.chevron
        name: "chevron_right"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        color: row.pal ? row.pal.muted : "gray"
    }
}
