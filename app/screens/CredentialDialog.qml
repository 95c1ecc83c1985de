import QtQuick
import QtQuick.Controls
import Varnel.ViewModels

// "Enter Credentials": user name and password. "Save" closes it only when
// both hold more than blanks; "Cancel" and a click beside it give nothing.
Dialog {
    id: dialog
    objectName: "credentialDialog"
    property CredentialFlow flow
    property ScreenColors pal
    signal submitted(string username, string password)

    title: "Enter Credentials"
    modal: true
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
        Label { text: "Username" }
        TextField {
            id: usernameField
            objectName: "usernameField"
            width: parent.width
            placeholderText: "Enter your username"
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        }
        Label { text: "Password" }
        TextField {
            id: passwordField
            objectName: "passwordField"
            width: parent.width
            placeholderText: "Enter your password"
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "dialogCancelButton"
            text: "Cancel"
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "dialogSaveButton"
            text: "Save"
            highlighted: true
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
