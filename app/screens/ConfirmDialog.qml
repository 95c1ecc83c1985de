import QtQuick
import Varnel.Components
import QtQuick.Controls
import QtQuick.Controls.Material

// Asks before a destructive action: only the confirming button counts as
// yes; "Cancel", Escape or a click beside the dialog change nothing.
Dialog {
    id: dialog
    property var pal
    property string icon
    property string message
    property string confirmText
    property bool destructive: false
    signal confirmed()

    modal: true
    // A popup takes the window's style, not the page's: it follows the
    // page's theme here.
    Material.theme: pal.dark ? Material.Dark : Material.Light
    Material.accent: pal.primary
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: Math.min(380, parent ? parent.width - 32 : 380)

    header: Column {
        // In line with the text below, which the dialog's padding of 24
        // places.
        padding: 24
        bottomPadding: 8
        spacing: 8
        AppIcon { name: dialog.icon; size: 28; color: dialog.destructive ? dialog.pal.error : dialog.pal.primary }
        Text { text: dialog.title; font.pixelSize: 20; font.weight: Font.DemiBold; color: dialog.pal.onSurface }
    }
    Text {
        width: parent.width
        wrapMode: Text.Wrap
        text: dialog.message
        color: dialog.pal.onSurface
    }
    background: Rectangle { radius: 20; color: dialog.pal.surface; border.width: 1; border.color: dialog.pal.outlineVariant }
    // The dim behind the dialog darkens the page in either theme.
    Overlay.modal: Rectangle { color: Theme.withAlpha(dialog.pal.scrim, 0.5) }
    footer: DialogButtonBox {
        background: null
        // The buttons keep off the dialog's rounded edge.
        leftPadding: 24
        rightPadding: 24
        topPadding: 8
        bottomPadding: 24
        AppButton {
            objectName: dialog.objectName + "Cancel"
            kind: "text"
            text: "Cancel"
            accent: dialog.pal.primary
            onClicked: dialog.close()
        }
        AppButton {
            objectName: dialog.objectName + "Confirm"
            text: dialog.confirmText
            accent: dialog.destructive ? dialog.pal.error : dialog.pal.primary
            onAccent: dialog.destructive ? dialog.pal.onError : dialog.pal.onPrimary
            onClicked: {
                dialog.close()
                dialog.confirmed()
            }
        }
    }
}
