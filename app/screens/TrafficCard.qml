import QtQuick
import Varnel.Components

Card {
    id: card
    property string icon
    property string label
    property string value
    property color accent
    padding: 12

    Column {
        width: parent.width
        spacing: 4
        Row {
            spacing: 6
            AppIcon { name: card.icon; color: card.accent; size: 16 }
            Text { text: card.label; color: card.pal.muted; font.pixelSize: 12 }
        }
        Text {
            objectName: "trafficValue"
            text: card.value
            color: card.accent
            font.pixelSize: 22
            font.bold: true
        }
    }
}
