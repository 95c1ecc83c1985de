import QtQuick
import QtQuick.Controls
import Varnel.Core
import Varnel.Components

// The theme button of the rail and of the connection screen's title bar:
// its icon and tooltip show the theme mode, a press moves to the next one.
ToolButton {
    id: toggle
    property color ink: Theme.colors.onSurfaceVariant
    readonly property int mode: App.theme ? App.theme.mode : 0
    readonly property string modeName: ["System", "Light", "Dark"][mode]
    readonly property string iconName: ["brightness_auto", "light_mode", "dark_mode"][mode]
    readonly property string tipText: "Theme: " + modeName

    ToolTip.visible: hovered
    ToolTip.text: tipText
    contentItem: AppIcon {
        objectName: "themeIcon"
        name: toggle.iconName
        size: 22
        color: toggle.ink
    }
    onClicked: if (App.theme) App.theme.toggle()
}
