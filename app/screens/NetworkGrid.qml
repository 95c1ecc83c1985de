import QtQuick
import Varnel.ViewModels

// Server, hub, tunnel address and gateway, in two columns from 300 pixels.
Grid {
    id: grid
    property ConnectionViewModel vm
    property var pal
    readonly property int tileColumns: vm.gridColumns(width)
    readonly property real tileWidth: vm.gridTileWidth(width)
    columns: tileColumns
    spacing: 8

    StatTile { objectName: "serverTile"; width: grid.tileWidth; pal: grid.pal; icon: "dns"; label: "Server"; value: grid.vm.server; accent: grid.pal.primary }
    StatTile { objectName: "hubTile"; width: grid.tileWidth; pal: grid.pal; icon: "hub"; label: "Hub"; value: grid.vm.hub; accent: grid.pal.secondary }
    StatTile { objectName: "vpnIpTile"; width: grid.tileWidth; pal: grid.pal; icon: "language"; label: "VPN IP"; value: grid.vm.vpnIp; accent: grid.pal.tertiary }
    StatTile { objectName: "gatewayTile"; width: grid.tileWidth; pal: grid.pal; icon: "router"; label: "Gateway"; value: grid.vm.gateway; accent: grid.pal.primary }
}
