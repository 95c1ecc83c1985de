import QtQuick
import Varnel.Components

Card {
    id: tile
    property string icon
    property string label
    property string value
    property color accent
    padding: 12

    Row {
        width: parent.width
        spacing: 10
        Rectangle {
            id: square
            width: 36
            height: 36
            radius: 10
            color: Qt.rgba(tile.accent.r, tile.accent.g, tile.accent.b, 0.15)
            AppIcon { anchors.centerIn: parent; name: tile.icon; color: tile.accent; size: 18 }
        }
        Column {
            width: parent.width - square.width - 10
            Text { text: tile.label; color: tile.pal.muted; font.pixelSize: 12 }
            Text {
                objectName: "tileValue"
                width: parent.width
                text: tile.value
                color: tile.pal.onSurface
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
}
