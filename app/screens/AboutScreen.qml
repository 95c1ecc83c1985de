import QtQuick
import Varnel.Components
import QtQuick.Controls
import Varnel.ViewModels

// The about tab: versions, protocol and the maker's site.
ScreenPage {
    id: screen
    objectName: "aboutScreen"
    title: "About"

    property AboutViewModel vm: AboutViewModel {}

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.height + 48
        clip: true
        Column {
            id: column
            readonly property real margin: Math.max(20, (flick.width - 720) / 2)
            x: margin
            y: 8
            width: flick.width - 2 * margin
            spacing: 12

            SectionLabel { pal: screen.pal; text: "Software" }
            Card {
                width: parent.width
                pal: screen.pal
                Column {
                    width: parent.width
                    ListRow { objectName: "appRow"; pal: screen.pal; icon: "apps"; title: "KelvraVPN"; subtitle: screen.vm.appVersion }
                    Rectangle { width: parent.width; height: 1; color: screen.pal.outlineVariant }
                    ListRow { objectName: "libraryRow"; pal: screen.pal; icon: "data_object"; title: "Library"; subtitle: screen.vm.libraryVersion }
                    Rectangle { width: parent.width; height: 1; color: screen.pal.outlineVariant }
                    ListRow { pal: screen.pal; icon: "lan"; title: "Protocol"; subtitle: "Varnel VPN (VR-VPN)" }
                }
            }
            SectionLabel { pal: screen.pal; text: "Developer" }
            Card {
                width: parent.width
                pal: screen.pal
                ListRow {
                    objectName: "makerRow"
                    pal: screen.pal
                    icon: "business"
                    title: "Morvath Technologies"
                    subtitle: screen.vm.makerHost
                    // Without a configured site there is nothing to open.
                    tappable: screen.vm.hasMakerSite
                    AppIcon { objectName: "makerOpenIcon"; visible: screen.vm.hasMakerSite; name: "open_in_new"; color: screen.pal.muted }
                    onClicked: screen.vm.openMakerSite()
                }
            }
        }
    }
}
