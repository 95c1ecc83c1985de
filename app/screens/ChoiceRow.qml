import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A one-of-several choice; `choices` is a list of {text, value}. No choice
// is selected when `current` matches none.
Row {
    id: row
    property ScreenColors pal
    property var choices: []
    property int current: -1
    property string namePrefix
    signal chosen(int value)
    spacing: 6

    Repeater {
        model: row.choices
        Button {
            objectName: row.namePrefix + modelData.text
            width: (row.width - (row.choices.length - 1) * row.spacing) / row.choices.length
            text: modelData.text
            checkable: true
            checked: row.current === modelData.value
            palette.button: checked ? row.pal.primary : row.pal.field
            highlighted: checked
            Material.accent: row.pal.primary
            Material.background: row.pal.field
            palette.buttonText: checked ? row.pal.onPrimary : row.pal.onSurface
            Material.foreground: checked ? row.pal.onPrimary : row.pal.onSurface
            onClicked: {
                checked = Qt.binding(() => row.current === modelData.value)
                row.chosen(modelData.value)
            }
        }
    }
}
