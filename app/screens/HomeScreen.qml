import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnel.Core
import Varnel.Components

// The frame around the five tab pages: a navigation rail on the left from
// a width of 720 on (logo, destinations, theme toggle), a bottom bar below
// it. The tab page is the page of the current router location.
Item {
    id: home
    objectName: "homeScreen"
    readonly property string shellName: "HomeScreen"
    property var page: ({})
    readonly property bool wide: width >= Theme.wideLayoutWidth
    readonly property int currentTabIndex: App.tabIndexFor(page && page.location ? page.location : "")

    function onTabSelected(index) {
        if (index >= 0 && index < App.tabs.length) App.router.go(App.tabs[index].path)
    }

    // The tray's settings action opens the settings tab through this frame,
    // installed after each build and cleared when the frame goes away.
    function installTrayNavigation() { App.installTrayNavigation(home) }
    onPageChanged: Qt.callLater(installTrayNavigation)
    Component.onCompleted: Qt.callLater(installTrayNavigation)
    Component.onDestruction: App.clearTrayNavigation(home)

    Rectangle {
        anchors.fill: parent
        color: Theme.colors.pageBackground
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            id: rail
            objectName: "navigationRail"
            visible: home.wide
            Layout.fillHeight: true
            Layout.preferredWidth: 88
            color: Theme.colors.surfaceContainerLow

            ColumnLayout {
                anchors.fill: parent
                anchors.topMargin: 8
                anchors.bottomMargin: 12
                spacing: 4

                AppLogo {
                    objectName: "railLogo"
                    Layout.alignment: Qt.AlignHCenter
                    size: 32
                }
                Repeater {
                    model: App.tabs
                    NavDestination {
                        required property var modelData
                        required property int index
                        objectName: "railTab" + index
                        Layout.alignment: Qt.AlignHCenter
                        text: modelData.label
                        iconName: modelData.icon
                        selected: home.currentTabIndex === index
                        onClicked: home.onTabSelected(index)
                    }
                }
                Item { Layout.fillHeight: true }
                ThemeToggle {
                    objectName: "themeToggle"
                    Layout.alignment: Qt.AlignHCenter
                }
            }
        }

        Rectangle {
            visible: home.wide
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: Theme.colors.outlineVariant
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            ScreenHost {
                id: tabHost
                objectName: "tabHost"
                Layout.fillWidth: true
                Layout.fillHeight: true
                page: home.page
            }

            Rectangle {
                id: bar
                objectName: "navigationBar"
                visible: !home.wide
                Layout.fillWidth: true
                Layout.preferredHeight: 72
                color: Theme.colors.surfaceContainerLow

                RowLayout {
                    anchors.fill: parent
                    spacing: 0
                    Repeater {
                        model: App.tabs
                        NavDestination {
                            required property var modelData
                            required property int index
                            objectName: "barTab" + index
                            Layout.fillWidth: true
                            text: modelData.label
                            iconName: modelData.icon
                            selected: home.currentTabIndex === index
                            onClicked: home.onTabSelected(index)
                        }
                    }
                }
            }
        }
    }
}
