import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnel.Components

// One field of a form on a GradientScaffold page: label, hint, the text,
// and the failing check's text beneath it.
ColumnLayout {
    id: field
    property string label: ""
    property string hint: ""
    property alias text: input.text
    property alias echoMode: input.echoMode
    property alias validator: input.validator
    property alias inputMethodHints: input.inputMethodHints
    property string error: ""
    property string fieldName: ""

    spacing: 2
    Label {
        text: field.label
        font.pixelSize: 12
        color: Theme.withAlpha(Theme.brand.onSurface, 0.7)
    }
    TextField {
        id: input
        objectName: "manual_" + field.fieldName
        Layout.fillWidth: true
        placeholderText: field.hint
        verticalAlignment: TextInput.AlignVCenter
        placeholderTextColor: Theme.brand.muted
        color: Theme.brand.onSurface
        leftPadding: 12
        rightPadding: 12
        background: Rectangle {
            radius: 12
            color: Theme.withAlpha(Theme.brand.surfaceVariant, 0.35)
            border.width: 1
            border.color: field.error ? Theme.brand.error
                                      : (input.activeFocus ? Theme.brand.primary : Theme.brand.outlineVariant)
        }
    }
    Label {
        objectName: "manual_" + field.fieldName + "_error"
        visible: field.error.length > 0
        text: field.error
        font.pixelSize: 12
        color: Theme.brand.error
    }
}
