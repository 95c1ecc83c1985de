import QtQuick

// A one-of-several choice; `choices` is a list of {text, value}. No choice
// is selected when `current` matches none.
Row {
    id: row
    property var pal
    property var choices: []
    property int current: -1
    property string namePrefix
    signal chosen(int value)
    spacing: 6

    Repeater {
        model: row.choices
        ChoiceButton {
            objectName: row.namePrefix + modelData.text
            width: (row.width - (row.choices.length - 1) * row.spacing) / row.choices.length
            pal: row.pal
            text: modelData.text
            selected: row.current === modelData.value
            onClicked: row.chosen(modelData.value)
        }
    }
}
