import QtQuick
import QtQuick.Controls
import Varnel.Components

// The filled button of the pages before the home frame: at least 140 × 48,
// corners of radius 12, in the brand's primary colour.
Button {
    id: button
    property color fill: Theme.brand.primary
    property color ink: Theme.brand.onPrimary

    implicitWidth: Math.max(Theme.buttonMinWidth, contentItem.implicitWidth + 32)
    implicitHeight: Theme.buttonMinHeight
    background: Rectangle {
        radius: Theme.buttonRadius
        color: button.enabled ? button.fill : Theme.withAlpha(button.fill, 0.4)
        opacity: button.down ? 0.85 : 1
    }
    contentItem: Label {
        text: button.text
        font.bold: true
        color: button.ink
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
