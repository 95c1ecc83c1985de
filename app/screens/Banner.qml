import QtQuick

// The warning and error banners: a tinted card with an icon and a text.
Card {
    id: banner
    property string icon
    property string text
    property color textColor
    padding: 14
    tint: pal ? pal.error : "red"
    fillOpacity: 0.1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)

    Row {
        width: parent.width
        spacing: 10
        Glyph {
            id: glyph
            name: banner.icon
            color: banner.tint
            size: 20
        }
        Text {
            objectName: "bannerText"
            width: parent.width - glyph.width - 10
            text: banner.text
            color: banner.textColor
            wrapMode: Text.Wrap
        }
    }
}
