import QtQuick
import QtQuick.Layouts

// A card tinted with the error colour holding a warning icon and the
// message.
GlassCard {
    id: banner
    property string message: ""
    property var colors: Theme.colors

    padding: 14
    blur: 12
    fillOpacity: 0.1
    tint: colors.error
    borderOpacity: 0.15
    implicitHeight: row.implicitHeight + 2 * padding
    implicitWidth: 320

    RowLayout {
        id: row
        width: banner.width - 2 * banner.padding
        spacing: 10
        AppIcon {
            name: "warning"
            size: 20
            color: banner.colors.error
        }
        Text {
            objectName: "errorBannerText"
            Layout.fillWidth: true
            text: banner.message
            color: banner.colors.onErrorContainer
            wrapMode: Text.Wrap
        }
    }
}
