import QtQuick
import QtQuick.Controls
import Varnel.ViewModels

Column {
    id: section
    property var pal
    property SettingsViewModel vm
    spacing: 8

    SectionLabel { pal: section.pal; text: "Protocol" }
    Card {
        width: parent.width
        pal: section.pal
        Column {
            width: parent.width
            Repeater {
                model: [{ title: "Encryption", option: "useEncryption" },
                        { title: "Compression", option: "useCompression" },
                        { title: "Verify Server Certificate", option: "verifyCertificate" },
                        { title: "UDP Acceleration", option: "udpAcceleration" },
                        { title: "QoS", option: "qos" }]
                SwitchRow {
                    pal: section.pal
                    title: modelData.title
                    switchName: modelData.option + "Switch"
                    checked: section.vm.options[modelData.option] === true
                    onToggled: (on) => section.vm.setOption(modelData.option, on)
                }
            }
            Text {
                objectName: "verifyWarning"
                visible: section.vm.options.verifyCertificate === false
                width: parent.width
                wrapMode: Text.Wrap
                text: "Certificate checks are off: the server's identity is not verified, so anyone on the network path could pose as it."
                color: section.pal.error
                font.pixelSize: 12
            }
        }
    }
}
