import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnel.Components

// One destination of the home frame's rail or bar: icon over label, the
// selected one on the primary-container indicator.
AbstractButton {
    id: destination
    property string iconName: ""
    property bool selected: false

    implicitWidth: 72
    implicitHeight: 60
    hoverEnabled: true

    contentItem: ColumnLayout {
        spacing: 4
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 56
            implicitHeight: 30
            radius: 15
            color: destination.selected ? Theme.colors.primaryContainer
                                        : (destination.hovered ? Theme.withAlpha(Theme.colors.onSurface, 0.08)
                                                               : "transparent")
            AppIcon {
                anchors.centerIn: parent
                name: destination.iconName
                size: 20
                color: destination.selected ? Theme.colors.onPrimaryContainer : Theme.colors.onSurfaceVariant
            }
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: destination.text
            font.pixelSize: 12
            font.bold: destination.selected
            color: destination.selected ? Theme.colors.onSurface : Theme.colors.onSurfaceVariant
        }
    }
}
