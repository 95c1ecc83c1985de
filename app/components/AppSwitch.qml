import QtQuick
import QtQuick.Controls

// The style's switch. The style draws its handle through a shader effect
// (the handle's shadow), which the software scene graph does not draw: the
// handle would be missing there, so there it goes without its shadow.
Switch {
    id: control
    readonly property bool drawnInSoftware: GraphicsInfo.api === GraphicsInfo.Software

    Binding {
        target: control.indicator ? control.indicator.handle || null : null
        property: "layer.enabled"
        value: false
        when: control.drawnInSoftware
    }
}
