import QtQuick
import QtQuick.Controls

// A button of the screens: "filled" (at least 140 × 48, corners of radius
// 12, the accent as fill and the on-accent colour as ink), "tonal" (the
// same with a container colour), "outlined" (a one-pixel border in the
// outline colour, the accent as ink) or "text" (the accent as ink alone).
// An icon of the icon font, or a spinner while `busy`, stands before the
// label, which shows as written.
Button {
    id: button
    property string kind: "filled"
    property string iconName: ""
    property bool busy: false
    property color accent: Theme.colors.primary
    property color onAccent: Theme.colors.onPrimary
    property color outlineColor: Theme.colors.outline
    // The ink and fill of a disabled button: the foreground at low opacity.
    property color disabledInk: Theme.colors.onSurface
    property real radius: Theme.buttonRadius

    readonly property bool solid: kind === "filled" || kind === "tonal"
    // A busy button is disabled but keeps its colours, so its spinner and
    // text ("Saving...") stay readable.
    readonly property bool lookEnabled: enabled || busy
    readonly property color ink: !lookEnabled ? Theme.withAlpha(disabledInk, 0.5)
                                              : (solid ? onAccent : accent)

    implicitWidth: Math.max(solid ? Theme.buttonMinWidth : 64,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(kind === "text" ? 40 : Theme.buttonMinHeight,
                             implicitContentHeight + topPadding + bottomPadding)
    leftPadding: kind === "text" ? 12 : 24
    rightPadding: leftPadding
    topPadding: 8
    bottomPadding: 8
    // The style's buttons draw their box 6 pixels in from the control's
    // top and bottom; this one fills the control, so a 48 or 52 pixel
    // button looks that high.
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    font.capitalization: Font.MixedCase
    font.weight: Font.DemiBold
    font.pixelSize: 15

    background: Rectangle {
        radius: button.radius
        color: button.solid ? (button.lookEnabled ? button.accent : Theme.withAlpha(button.disabledInk, 0.12))
                            : (button.down ? Theme.withAlpha(button.accent, 0.12)
                                           : (button.hovered ? Theme.withAlpha(button.accent, 0.06) : "transparent"))
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: button.outlineColor
        // Pressed and hovered filled buttons move their fill a little away
        // from the label's ink (darker under white ink, lighter under dark
        // ink), so the label never reads worse than at rest.
        Rectangle {
            visible: button.solid && button.enabled && (button.down || button.hovered)
            anchors.fill: parent
            radius: parent.radius
            color: Theme.withAlpha(Theme.luminance(button.onAccent) > Theme.luminance(button.accent)
                                   ? Qt.color("black") : Qt.color("white"),
                                   button.down ? 0.12 : 0.08)
        }
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Spinner {
                objectName: "buttonSpinner"
                visible: button.busy
                size: 18
                color: button.ink
                anchors.verticalCenter: parent.verticalCenter
            }
            AppIcon {
                objectName: "buttonIcon"
                visible: !button.busy && button.iconName !== ""
                name: button.iconName
                size: 18
                color: button.ink
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "buttonLabel"
                text: button.text
                font: button.font
                color: button.ink
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
