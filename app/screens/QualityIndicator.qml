import QtQuick

// Four bars, lit from the shortest, and the quality's text.
Row {
    id: indicator
    property var pal
    property int bars: 2
    property string quality: "degraded"
    property string text
    readonly property color lit: quality === "good" ? pal.green : quality === "throttled" ? pal.amber : pal.redAccent
    spacing: 10

    Row {
        spacing: 3
        anchors.bottom: label.bottom
        Repeater {
            model: 4
            Rectangle {
                objectName: "qualityBar" + index
                width: 4
                height: 6 + 4 * index
                anchors.bottom: parent.bottom
                radius: 1
                color: index < indicator.bars ? indicator.lit
                                              : Qt.rgba(indicator.pal.muted.r, indicator.pal.muted.g, indicator.pal.muted.b, 0.25)
                Behavior on color { ColorAnimation { duration: 300; easing.type: Easing.InOutQuad } }
                Behavior on height { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
            }
        }
    }
    Text {
        id: label
        objectName: "qualityText"
        text: indicator.text
        font.pixelSize: 12
        color: indicator.pal.muted
    }
}
