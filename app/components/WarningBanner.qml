import QtQuick
import QtQuick.Layouts

// Shown while the secure store refuses writes.
GlassCard {
    id: banner
    property var colors: Theme.colors

    padding: 14
    blur: 12
    fillOpacity: 0.1
    tint: colors.tertiary
    borderOpacity: 0.15
    implicitHeight: row.implicitHeight + 2 * padding
    implicitWidth: 320

    RowLayout {
        id: row
        width: banner.width - 2 * banner.padding
        spacing: 10
        AppIcon {
            name: "key_off"
            size: 20
            color: banner.colors.tertiary
        }
        Text {
            objectName: "warningBannerText"
            Layout.fillWidth: true
            text: "Credentials cannot be saved on this build \u2014 sign your app to enable secure storage, or re-enter them each session."
            color: banner.colors.onSurfaceVariant
            wrapMode: Text.Wrap
        }
    }
}
