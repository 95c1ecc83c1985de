import QtQuick
import QtQuick.Controls

// The style's choice box. The style draws its box and its open list
// through a shader effect (their shadow), which the software scene graph
// does not draw: both would be missing there, so there they go without
// their shadow.
ComboBox {
    id: control
    readonly property bool drawnInSoftware: GraphicsInfo.api === GraphicsInfo.Software

    Binding {
        target: control.background
        property: "layer.enabled"
        value: false
        when: control.drawnInSoftware
    }
    Binding {
        target: control.popup ? control.popup.background : null
        property: "layer.enabled"
        value: false
        when: control.drawnInSoftware
    }
}
