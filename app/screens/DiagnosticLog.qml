import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnel.Components

// A collapsible card over the start-up run's diagnostic lines; lines that
// begin with "===" stand out in the primary colour.
GlassCard {
    id: card
    property string title: ""
    property var lines: []
    property bool expanded: false

    padding: 16
    tint: Theme.brand.surface
    borderColor: Theme.brand.outlineVariant
    implicitHeight: column.implicitHeight + 32

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 8

        AbstractButton {
            objectName: "diagnosticLogHeader"
            Layout.fillWidth: true
            implicitHeight: 28
            onClicked: card.expanded = !card.expanded
            contentItem: RowLayout {
                spacing: 8
                AppIcon { name: "description"; size: 18; color: Theme.brand.primary }
                Label {
                    objectName: "diagnosticLogTitle"
                    Layout.fillWidth: true
                    text: card.title
                    font.bold: true
                    color: Theme.brand.onSurface
                }
                AppIcon {
                    objectName: "diagnosticLogChevron"
                    name: card.expanded ? "expand_less" : "expand_more"
                    size: 18
                    color: Theme.brand.onSurface
                }
            }
        }

        // At most 300 pixels high, scrolling when the lines need more. The
        // wheel scrolls the lines while they can move that way and the page
        // otherwise (a list that swallowed it left both still).
        Item {
            objectName: "diagnosticLogLines"
            visible: card.expanded
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(linesColumn.implicitHeight, 300)
            clip: true

            Flickable {
                id: linesView
                objectName: "diagnosticLogView"
                anchors.fill: parent
                contentWidth: width
                contentHeight: linesColumn.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                // The wheel is the mouse area's below; dragging the text
                // would only get in the way of the page.
                interactive: false
                ScrollBar.vertical: ScrollBar {
                    objectName: "diagnosticLogScrollBar"
                    policy: linesView.contentHeight > linesView.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
                }

                Column {
                    id: linesColumn
                    width: linesView.width
                    Repeater {
                        model: card.lines
                        Label {
                            required property string modelData
                            width: linesColumn.width
                            text: modelData
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            font.family: Theme.monoFamily
                            font.pixelSize: 11
                            // The other lines as dim as the page's other
                            // secondary texts, which still read where the
                            // page's gradient is lightest.
                            color: modelData.startsWith("===") ? Theme.brand.primary
                                                               : Theme.withAlpha(Theme.brand.onSurface, 0.8)
                        }
                    }
                }
            }

            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                onWheel: (wheel) => {
                    const step = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y : wheel.angleDelta.y / 120 * 40
                    const end = Math.max(0, linesView.contentHeight - linesView.height)
                    const to = Math.max(0, Math.min(end, linesView.contentY - step))
                    wheel.accepted = to !== linesView.contentY
                    linesView.contentY = to
                }
            }
        }
    }
}
