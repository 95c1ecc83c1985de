import QtQuick
import QtQuick.Controls
import Varnel.ViewModels

// The login kind and its credentials.
Column {
    id: section
    property var pal
    property SettingsViewModel vm
    spacing: 8

    SectionLabel { pal: section.pal; text: "Authentication" }
    Card {
        width: parent.width
        pal: section.pal
        Column {
            width: parent.width
            spacing: 12
            ChoiceRow {
                objectName: "authChoice"
                width: parent.width
                pal: section.pal
                namePrefix: "auth"
                // VpnAuthType: password 0, plainPassword 1, certificate 2, anonymous 3
                current: section.vm.authType
                choices: [{ text: "Password", value: 0 },
                          { text: "Certificate", value: 2 },
                          { text: "Anonymous", value: 3 }]
                onChosen: (value) => section.vm.setAuthType(value)
            }
            LabeledField {
                visible: section.vm.authType === 0
                width: parent.width
                pal: section.pal
                model: section.vm
                field: "username"
                label: "Username"
            }
            LabeledField {
                visible: section.vm.authType === 0
                width: parent.width
                pal: section.pal
                model: section.vm
                field: "password"
                label: "Password"
                secret: true
            }
            LabeledField {
                visible: section.vm.authType === 2
                width: parent.width
                pal: section.pal
                model: section.vm
                field: "certPem"
                label: "Certificate (PEM)"
                hint: "-----BEGIN CERTIFICATE-----"
                lines: 4
            }
            // The private key is a secret: masked like a password.
            LabeledField {
                visible: section.vm.authType === 2
                width: parent.width
                pal: section.pal
                model: section.vm
                field: "keyPem"
                label: "Private Key (PEM)"
                hint: "-----BEGIN PRIVATE KEY-----"
                lines: 4
                secret: true
            }
            Text {
                objectName: "anonymousNote"
                visible: section.vm.authType === 3
                width: parent.width
                wrapMode: Text.Wrap
                text: "No credentials required. The server must allow anonymous access."
                color: section.pal.muted
            }
        }
    }
}
