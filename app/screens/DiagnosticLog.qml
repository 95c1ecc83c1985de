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

        ScrollView {
            objectName: "diagnosticLogLines"
            visible: card.expanded
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(linesColumn.implicitHeight, 300)
            clip: true
            contentWidth: availableWidth
            Column {
                id: linesColumn
                width: parent.width
                Repeater {
                    model: card.lines
                    Label {
                        required property string modelData
                        width: linesColumn.width
                        text: modelData
                        wrapMode: Text.WrapAnywhere
                        font.family: Theme.monoFamily
                        font.pixelSize: 11
                        color: modelData.startsWith("===") ? Theme.brand.primary
                                                           : Theme.withAlpha(Theme.brand.onSurface, 0.6)
                    }
                }
            }
        }
    }
}
