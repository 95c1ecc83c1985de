import QtQuick
import QtQuick.Controls
import Varnel.Components

// One item of a one-of-several choice (a segment or a chip). The selected
// one is filled with the secondary container colour and carries a check
// mark; the others are outlined.
AbstractButton {
    id: choice
    property var pal
    property bool selected: false
    property real radius: 8
    // The room on each side of the label; compact chips take less.
    property real sidePadding: 12
    readonly property color ink: selected ? pal.onSecondaryContainer : pal.onSurface

    implicitWidth: row.implicitWidth + 2 * sidePadding
    implicitHeight: 40
    font.pixelSize: 14
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase
    checkable: false
    checked: selected

    background: Rectangle {
        radius: choice.radius
        color: choice.selected ? choice.pal.secondaryContainer
                               : (choice.down ? Theme.withAlpha(choice.pal.onSurface, 0.12)
                                              : (choice.hovered ? Theme.withAlpha(choice.pal.onSurface, 0.06) : "transparent"))
        border.width: choice.selected ? 0 : 1
        border.color: choice.pal.outlineVariant
    }
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            AppIcon {
                visible: choice.selected
                name: "check"
                size: choice.font.pixelSize + 2
                color: choice.ink
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: choice.text
                font: choice.font
                color: choice.ink
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
