import QtQuick

Text {
    property var pal
    font.pixelSize: 14
    font.weight: Font.DemiBold
    color: pal ? pal.primary : "black"
    topPadding: 8
}
