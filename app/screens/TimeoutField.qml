import QtQuick

// A row with an icon chosen from its label, the label and hint, and a short
// centred number field.
ListRow {
    id: row
    property var model
    property string field
    property string label
    property string hint
    icon: label.indexOf("Connect") >= 0 ? "hourglass_empty" : label.indexOf("Read") >= 0 ? "timer" : "favorite"
    title: label
    subtitle: hint + (error.text !== "" ? "\n" + error.text : "")
    implicitHeight: 64

    Text { id: error; visible: false; text: row.model.errors[row.field] || "" }
    LabeledField {
        width: 72
        pal: row.pal
        model: row.model
        field: row.field
        number: true
        showError: false
        label: ""
        input.horizontalAlignment: TextInput.AlignHCenter
    }
}
