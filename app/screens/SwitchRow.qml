import QtQuick
import QtQuick.Controls
import Varnel.Components

// A card row with a switch; `toggled` carries the new value.
ListRow {
    id: row
    property bool checked
    property string switchName
    signal toggled(bool on)

    AppSwitch {
        objectName: row.switchName
        checked: row.checked
        onToggled: row.toggled(checked)
    }
}
