import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varnel.Components
import Varnel.ViewModels

// "Enter Credentials": user name and password. "Save" closes it only when
// both hold more than blanks; "Cancel" and a click beside it give nothing.
Dialog {
    id: dialog
    objectName: "credentialDialog"
    property CredentialFlow flow
    property var pal
    signal submitted(string username, string password)

    title: "Enter Credentials"
    modal: true
    // A popup takes the window's style, not the page's: it follows the
    // page's theme here.
    Material.theme: pal.dark ? Material.Dark : Material.Light
    Material.accent: pal.primary
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: Math.min(400, parent ? parent.width - 32 : 400)
    onOpened: {
        usernameField.text = ""
        passwordField.text = ""
        usernameField.forceActiveFocus()
    }
    onClosed: {
        // The texts do not outlive the dialog.
        usernameField.text = ""
        passwordField.text = ""
    }

    Column {
        width: parent.width
        spacing: 12
        Label { text: "Username"; color: dialog.pal.muted; font.pixelSize: 12 }
        TextField {
            id: usernameField
            objectName: "usernameField"
            width: parent.width
            leftPadding: 12
            rightPadding: 12
            verticalAlignment: TextInput.AlignVCenter
            color: dialog.pal.onSurface
            placeholderTextColor: dialog.pal.muted
            background: Rectangle {
                radius: 12
                color: dialog.pal.surfaceContainerHighest
                border.width: 1
                border.color: parent.activeFocus ? dialog.pal.primary : dialog.pal.outlineVariant
            }
            placeholderText: "Enter your username"
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        }
        Label { text: "Password"; color: dialog.pal.muted; font.pixelSize: 12 }
        TextField {
            id: passwordField
            objectName: "passwordField"
            width: parent.width
            leftPadding: 12
            rightPadding: 12
            verticalAlignment: TextInput.AlignVCenter
            color: dialog.pal.onSurface
            placeholderTextColor: dialog.pal.muted
            background: Rectangle {
                radius: 12
                color: dialog.pal.surfaceContainerHighest
                border.width: 1
                border.color: parent.activeFocus ? dialog.pal.primary : dialog.pal.outlineVariant
            }
            placeholderText: "Enter your password"
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
        }
    }

    header: Text {
        padding: 24
        bottomPadding: 0
        text: dialog.title
        font.pixelSize: 20
        font.weight: Font.DemiBold
        color: dialog.pal.onSurface
    }
    background: Rectangle { radius: 20; color: dialog.pal.surface; border.width: 1; border.color: dialog.pal.outlineVariant }
    Overlay.modal: Rectangle { color: Theme.withAlpha(dialog.pal.scrim, 0.5) }
    footer: DialogButtonBox {
        background: null
        // The buttons keep off the dialog's rounded edge.
        leftPadding: 24
        rightPadding: 24
        topPadding: 8
        bottomPadding: 24
        AppButton {
            objectName: "dialogCancelButton"
            kind: "text"
            text: "Cancel"
            accent: dialog.pal.primary
            onClicked: dialog.close()
        }
        AppButton {
            objectName: "dialogSaveButton"
            text: "Save"
            accent: dialog.pal.primary
            onAccent: dialog.pal.onPrimary
            onClicked: {
                if (!dialog.flow.canSubmit(usernameField.text, passwordField.text)) return
                const user = usernameField.text
                const pass = passwordField.text
                dialog.close()
                dialog.submitted(user, pass)
            }
        }
    }
}
