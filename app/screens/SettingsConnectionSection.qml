import QtQuick
import QtQuick.Controls
import Varnel.Components
import Varnel.ViewModels

// "Network" and "Advanced": IP version, MTU, connection mode, default route,
// the routing screen and the timeouts.
Column {
    id: section
    property var pal
    property SettingsViewModel vm
    signal advancedRouting()
    spacing: 8

    SectionLabel { pal: section.pal; text: "Network" }
    Card {
        width: parent.width
        pal: section.pal
        Column {
            width: parent.width
            spacing: 8
            ListRow {
                pal: section.pal
                title: "IP Version"
                AppComboBox {
                    objectName: "ipVersionBox"
                    width: 120
                    model: ["Auto", "IPv4", "IPv6"]
                    currentIndex: section.vm.ipVersion
                    onActivated: (index) => section.vm.setIpVersion(index)
                }
            }
            ListRow {
                pal: section.pal
                title: "MTU"
                subtitle: section.vm.errors.mtu || ""
                LabeledField {
                    width: 96
                    pal: section.pal
                    model: section.vm
                    field: "mtu"
                    number: true
                    showError: false
                }
            }
            ListRow {
                pal: section.pal
                title: "Connection Mode"
                AppComboBox {
                    objectName: "connectionModeBox"
                    width: 150
                    model: ["Full Duplex", "Half Duplex"]
                    currentIndex: section.vm.connectionMode
                    onActivated: (index) => section.vm.setConnectionMode(index)
                }
            }
        }
    }

    SectionLabel { pal: section.pal; text: "Advanced" }
    Card {
        width: parent.width
        pal: section.pal
        Column {
            width: parent.width
            SwitchRow {
                pal: section.pal
                title: "Default Route"
                subtitle: "Send all traffic"
                switchName: "defaultRouteSwitch"
                checked: section.vm.options.defaultRoute === true
                onToggled: (on) => section.vm.setOption("defaultRoute", on)
            }
            ListRow {
                objectName: "advancedRoutingRow"
                pal: section.pal
                icon: "alt_route"
                title: "Advance Routing"
                subtitle: "Configure advanced routing"
                tappable: true
                chevron: true
                onClicked: section.advancedRouting()
            }
            TimeoutField { pal: section.pal; model: section.vm; field: "connectTimeout"; label: "Connect Timeout (s)"; hint: "Default 30s" }
            TimeoutField { pal: section.pal; model: section.vm; field: "readTimeout"; label: "Read Timeout (s)"; hint: "Default 60s" }
            TimeoutField { pal: section.pal; model: section.vm; field: "keepalive"; label: "TCP Keepalive (s)"; hint: "Default 10s" }
        }
    }
}
