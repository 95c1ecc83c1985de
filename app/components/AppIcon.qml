import QtQuick
import Varnel.Icons

// One icon of the icon font, named as the font names it
// ("power_settings_new", "key_off"). A name the font lacks draws nothing
// and says so on the console.
Text {
    id: icon
    property string name: ""
    property real size: 24

    text: IconFont.glyph(name)
    font.family: IconFont.family
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size

    function checkName() {
        if (name !== "" && !IconFont.has(name)) console.warn("the icon font has no icon named " + name)
    }
    onNameChanged: checkName()
    Component.onCompleted: checkName()
}
