/*
 * Holds one fixed text that describes the configuration forms and hands it out unchanged; nothing
 * here parses or checks it. The text has three sections: driver for the instance settings, model
 * and device for settings, data points and commands. An enum and its enum_title are matched by
 * position, so a value added, removed or moved needs the same change in its titles: in
 * componentType the seventh value, 16, goes with the seventh title, the one ending in (16). The
 * data point fields are written out twice, under model and under device, so a new value meant for
 * both has to be entered in both.
 */
#include "internal/model/schema.h"

namespace model {

namespace {

// The platform builds its configuration screens from this text and takes it
// as it is, trailing commas included (it is not strict JSON). Keep it byte
// for byte unless the forms themselves change.
constexpr std::string_view kSchema = R"SCHEMA(({
	"title": "城市消防远程监控系统(GB/T 26875.3—2011)",
	"key": "service-quellmark-2011",
	"driver": {
		"properties": {
			"settings": {
				"type": "object",
				"title": "驱动实例配置",
				"properties": {
					"address": {
						"type": "string",
						"title": "监控中心地址",
						"description": "作为下发指令时的源地址, 长度为 6 个 hex 字节. 例如, 地址为 '1 6 9 11 16 19' 时, 应该填写 '0106090A1013' 或 '1,6,9,11,16,19'"
					},
					"majorVersion": {
						"type": "number",
						"title": "主版本号",
						"description": "默认为 1",
						"fieldType": "inputNumber",
						"dbType": "Int32",
						"min": 0,
						"max": 255
					},
					"subVersion": {
						"type": "number",
						"title": "用户版本号",
						"description": "默认为 1",
						"fieldType": "inputNumber",
						"dbType": "Int32",
						"min": 0,
						"max": 255
					}
				},
				"required": ["address", "subVersion"]
			}
		}
	},
	"model": {
		"properties": {
			"settings": {
				"type": "object",
				"title": "模型配置",
				"properties": {
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"type": "number",
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍"
							}
						}
					}
				},
				"required": []
			},
			"tags": {
				"type": "array",
				"title": "数据点",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						},
						"dataUnitType": {
							"type": "number",
							"title": "数据单元标识符",
							"enum": [1, 2, 3, 4, 5, 6, 7, 8, 21, 24, 25, 26, 28],
							"enum_title": ["上传建筑消防设施系统状态", "上传建筑消防设施部件运行状态", "上传建筑消防设施部件模拟量值", "上传建筑消防设施操作信息", "上传建筑消防设施软件版本", "上传建筑消防设施系统配置情况", "上传建筑消防设施部件配置情况", "上传建筑消防设施系统时间", "上传用户信息传输装置运行状态", "上传用户信息传输装置操作信息", "上传用户信息传输装置软件版本", "上传用户信息传输装置配置情况", "上传用户信息传输装置系统时间"]
						},
						"systemType": {
							"type": "number",
							"title": "系统类型标志符",
							"enum": [1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24],
							"enum_title": ["火灾报警系统 (系统类型值: 1)", "消防联动控制器 (系统类型值: 10)", "消火栓系统 (系统类型值: 11)", "自动喷水灭火系统 (系统类型值: 12)", "气体灭火系统 (系统类型值: 13)", "水喷雾灭火系统 (泵启动方式, 系统类型值: 14)", "水喷雾灭火系统 (压力容器启动方式, 系统类型值: 15)", "泡沫灭火系统 (系统类型值: 16)", "干粉灭火系统 (系统类型值: 17)", "防烟排烟系统 (系统类型值: 18)", "防火门及卷帘系统 (系统类型值: 19)", "消防电梯 (系统类型值: 20)", "消防应急广播 (系统类型值: 21)", "消防应急照明和疏散指示系统 (系统类型值: 22)", "消防电源 (系统类型值: 23)", "消防电话 (系统类型值: 24)"]
						},
						"systemAddress": {
							"type": "number",
							"title": "系统地址",
							"description": "取值范围 0 - 255, 由建筑消防设施设定",
							"fieldType": "inputNumber",
							"dbType": "Int32",
							"min": 0,
							"max": 255
						},
						"componentType": {
							"type": "number",
							"title": "部件类型标志符",
							"enum": [0, 1, 10, 11, 12, 13, 16, 17, 18, 21, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35, 36, 37, 40, 41, 42, 43, 44, 50, 51, 52, 53, 61, 62, 69, 74, 78, 79, 81, 82, 83, 84, 85, 86, 87, 88, 91, 92, 95, 96, 97, 98, 99, 101, 102, 103, 104, 105, 106, 111, 113, 114, 115, 116, 117, 118, 121,],
							"enum_title": ["通用(0)", "火灾报警控制器(1)", "可燃气体探铡器(10)", "点型可燃气体探测器(11)", "独立式可燃气体探测器(12)", "线型可燃气体探测器(13)", "电气火灾监控报警器(16)", "剩余电流式电气火灾监控探测器(17)", "测温式电气火灾监控探测器(18)", "探测回路(21)", "火灾显示盘(22)", "手动火灾报警按钮(23)", "消火栓按钮(24)", "火灾探测器(25)", "感温火灾探测器(30)", "点型感温火灾探测器(31)", "点型感温火灾探测器(S型)(32)", "点型感温火灾探测器(R型)(33)", "线型感温火灾探测器(34)", "线型感温火灾探测器(S型)(35)", "线型感温火灾探测器(R型)(36)", "光纤感温火灾探测器(37)", "感烟火灾探测器(40)", "点型离子感烟火灾探测器(41)", "点型光电感烟火灾探测器(42)", "线型光束感烟火灾探测器(43)", "吸气式感烟火灾探测器(44)", "复合型火灾探测器(50)", "复合式感烟感温火灾探测器(51)", "复合式感光感温火灾探浏器(52)", "复合式感烟感光火灾探测器(53)", "紫外火焰探测器(61)", "红外火焰探测器(62)", "感光火灾探测器(69)", "气体探测器(74)", "图像摄像方式火灾探测器(78)", "感声火灾探测器(79)", "气体灭火控制器(81)", "消防电气控制装置(82)", "消防控制室图形显示装置(83)", "模块(84)", "输入模块(85)", "输出模块(86)", "输入/输出模块(87)", "中继模块(88)", "消防水泵(91)", "消防水箱(92)", "喷淋泵(95)", "水流指示器(96)", "信号阀(97)", "报警阀(98)", "压力开关(99)", "阀驱动装置(101)", "防火门(102)", "防火阀(103)", "通风空调(104)", "泡沫液泵(105)", "管网电磁阀(106)", "防烟排烟风机(111)", "排烟防火阀(113)", "常闭送风口(114)", "排烟口(115)", "电控挡烟垂壁(116)", "防火卷帘控制器(117)", "防火门监控器(118)", "警报装置(121)",]
						},
						"componentAddress": {
							"type": "string",
							"title": "部件地址",
							"description": "部件地址, 使用 hex 形式表示, 不区分大小写, 长度为 8"
						},
						"buildingSystemState": {
							"type": "string",
							"title": "建筑消防设施系统状态",
							"enum": ["state", "fire", "fault", "shield", "supervisory", "running", "feedback", "delay", "mainPowerFault", "backupPowerFault", "busFault", "manual", "configChanged", "reset", "reverse14", "reverse15",],
							"enum_title": ["系统状态", "火警状态", "故障状态", "屏蔽状态", "监管状态", "运行状态", "反馈状态", "延时状态", "主电故障状态", "备电故障状态", "总线故障状态", "手动状态", "配置变改变状态", "复位状态", "预留(bit14)", "预留(bit15)",]
						},
						"buildingComponentRunningState": {
							"type": "string",
							"title": "建筑消防设施部件运行状态",
							"enum": ["state", "fire", "fault", "shield", "supervisory", "running", "feedback", "delay", "powerFault", "reverse9", "reverse10", "reverse11", "reverse12", "reverse13", "reverse14", "reverse15", "description",],
							"enum_title": ["运行状态", "火警状态", "故障状态", "屏蔽状态", "监管状态", "测试状态", "反馈状态", "延时状态", "电源故障状态", "预留(bit9)", "预留(bit10)", "预留(bit11)", "预留(bit12)", "预留(bit13)", "预留(bit14)", "预留(bit15)", "部件说明",]
						},
						"buildingComponentAnalog": {
							"type": "string",
							"title": "建筑消防设施部件模拟量值",
							"enum": ["eventCounter", "height", "temperature", "pressureMPa", "pressureKPa", "gasConcentration", "time", "voltage", "amps", "flow", "airVolume", "airVelocity",],
							"enum_title": ["事件计数", "高度", "温度", "压力(MPa)", "压力(kPa)", "气体浓度", "时间", "电压", "电流", "流量", "风量", "风速",]
						},
						"uitdRunningState": {
							"type": "string",
							"title": "用户信息传输装置运行状态",
							"enum": ["state", "fire", "fault", "mainPowerFault", "backupPowerFault", "communication", "connectionLine", "reverse", "online"],
							"enum_title": ["运行状态", "火警状态", "故障状态", "主电故障状态", "备电故障状态", "与监控中心通信信道故障状态", "监测连接线路故障状态", "预留", "在线状态"]
						},
					},
					"required": ["id", "name", "dataUnitType"]
				}
			},
			"commands": {
				"type": "array",
				"title": "命令",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"type": "array",
							"title": "指令",
							"items": {
								"type": "object",
								"properties": {},
								"required": []
							}
						}
					}
				}
			}
		}
	},
	"device": {
		"properties": {
			"settings": {
				"type": "object",
				"title": "设备配置",
				"properties": {
					"deviceAddress": {
						"type": "string",
						"title": "设备地址",
						"description": "用于标识设备的地址, 与上行报文中的控制单元的源地址匹配. 使用 hex 格式 长度为 12. 例如: 100000000001"
					}
				},
				"required": ["deviceAddress"]
			},
			"tags": {
				"type": "array",
				"title": "数据点",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						},
						"dataUnitType": {
							"type": "number",
							"title": "数据单元标识符",
							"enum": [1, 2, 3, 4, 5, 6, 7, 8, 21, 24, 25, 26, 28],
							"enum_title": ["上传建筑消防设施系统状态", "上传建筑消防设施部件运行状态", "上传建筑消防设施部件模拟量值", "上传建筑消防设施操作信息", "上传建筑消防设施软件版本", "上传建筑消防设施系统配置情况", "上传建筑消防设施部件配置情况", "上传建筑消防设施系统时间", "上传用户信息传输装置运行状态", "上传用户信息传输装置操作信息", "上传用户信息传输装置软件版本", "上传用户信息传输装置配置情况", "上传用户信息传输装置系统时间"]
						},
						"systemType": {
							"type": "number",
							"title": "系统类型标志符",
							"enum": [1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24],
							"enum_title": ["火灾报警系统 (系统类型值: 1)", "消防联动控制器 (系统类型值: 10)", "消火栓系统 (系统类型值: 11)", "自动喷水灭火系统 (系统类型值: 12)", "气体灭火系统 (系统类型值: 13)", "水喷雾灭火系统 (泵启动方式, 系统类型值: 14)", "水喷雾灭火系统 (压力容器启动方式, 系统类型值: 15)", "泡沫灭火系统 (系统类型值: 16)", "干粉灭火系统 (系统类型值: 17)", "防烟排烟系统 (系统类型值: 18)", "防火门及卷帘系统 (系统类型值: 19)", "消防电梯 (系统类型值: 20)", "消防应急广播 (系统类型值: 21)", "消防应急照明和疏散指示系统 (系统类型值: 22)", "消防电源 (系统类型值: 23)", "消防电话 (系统类型值: 24)"]
						},
						"systemAddress": {
							"type": "number",
							"title": "系统地址",
							"description": "取值范围 0 - 255, 由建筑消防设施设定",
							"fieldType": "inputNumber",
							"dbType": "Int32",
							"min": 0,
							"max": 255
						},
						"componentType": {
							"type": "number",
							"title": "部件类型标志符",
							"enum": [0, 1, 10, 11, 12, 13, 16, 17, 18, 21, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35, 36, 37, 40, 41, 42, 43, 44, 50, 51, 52, 53, 61, 62, 69, 74, 78, 79, 81, 82, 83, 84, 85, 86, 87, 88, 91, 92, 95, 96, 97, 98, 99, 101, 102, 103, 104, 105, 106, 111, 113, 114, 115, 116, 117, 118, 121,],
							"enum_title": ["通用(0)", "火灾报警控制器(1)", "可燃气体探铡器(10)", "点型可燃气体探测器(11)", "独立式可燃气体探测器(12)", "线型可燃气体探测器(13)", "电气火灾监控报警器(16)", "剩余电流式电气火灾监控探测器(17)", "测温式电气火灾监控探测器(18)", "探测回路(21)", "火灾显示盘(22)", "手动火灾报警按钮(23)", "消火栓按钮(24)", "火灾探测器(25)", "感温火灾探测器(30)", "点型感温火灾探测器(31)", "点型感温火灾探测器(S型)(32)", "点型感温火灾探测器(R型)(33)", "线型感温火灾探测器(34)", "线型感温火灾探测器(S型)(35)", "线型感温火灾探测器(R型)(36)", "光纤感温火灾探测器(37)", "感烟火灾探测器(40)", "点型离子感烟火灾探测器(41)", "点型光电感烟火灾探测器(42)", "线型光束感烟火灾探测器(43)", "吸气式感烟火灾探测器(44)", "复合型火灾探测器(50)", "复合式感烟感温火灾探测器(51)", "复合式感光感温火灾探浏器(52)", "复合式感烟感光火灾探测器(53)", "紫外火焰探测器(61)", "红外火焰探测器(62)", "感光火灾探测器(69)", "气体探测器(74)", "图像摄像方式火灾探测器(78)", "感声火灾探测器(79)", "气体灭火控制器(81)", "消防电气控制装置(82)", "消防控制室图形显示装置(83)", "模块(84)", "输入模块(85)", "输出模块(86)", "输入/输出模块(87)", "中继模块(88)", "消防水泵(91)", "消防水箱(92)", "喷淋泵(95)", "水流指示器(96)", "信号阀(97)", "报警阀(98)", "压力开关(99)", "阀驱动装置(101)", "防火门(102)", "防火阀(103)", "通风空调(104)", "泡沫液泵(105)", "管网电磁阀(106)", "防烟排烟风机(111)", "排烟防火阀(113)", "常闭送风口(114)", "排烟口(115)", "电控挡烟垂壁(116)", "防火卷帘控制器(117)", "防火门监控器(118)", "警报装置(121)",]
						},
						"componentAddress": {
							"type": "string",
							"title": "部件地址",
							"description": "部件地址, 使用 hex 形式表示, 不区分大小写"
						},
						"buildingSystemState": {
							"type": "string",
							"title": "建筑消防设施系统状态",
							"enum": ["state", "fire", "fault", "shield", "supervisory", "running", "feedback", "delay", "mainPowerFault", "backupPowerFault", "busFault", "manual", "configChanged", "reset", "reverse14", "reverse15",],
							"enum_title": ["系统状态", "火警状态", "故障状态", "屏蔽状态", "监管状态", "测试状态", "反馈状态", "延时状态", "主电故障状态", "备电故障状态", "总线故障状态", "手动状态", "配置变改变状态", "复位状态", "预留(bit14)", "预留(bit15)",]
						},
						"buildingComponentRunningState": {
							"type": "string",
							"title": "建筑消防设施部件运行状态",
							"enum": ["state", "fire", "fault", "shield", "supervisory", "running", "feedback", "delay", "powerFault", "reverse9", "reverse10", "reverse11", "reverse12", "reverse13", "reverse14", "reverse15", "description",],
							"enum_title": ["运行状态", "火警状态", "故障状态", "屏蔽状态", "监管状态", "运行状态", "反馈状态", "延时状态", "电源故障状态", "预留(bit9)", "预留(bit10)", "预留(bit11)", "预留(bit12)", "预留(bit13)", "预留(bit14)", "预留(bit15)", "部件说明",]
						},
						"buildingComponentAnalog": {
							"type": "string",
							"title": "建筑消防设施部件模拟量值",
							"enum": ["eventCounter", "height", "temperature", "pressureMPa", "pressureKPa", "gasConcentration", "time", "voltage", "amps", "flow", "airVolume", "airVelocity",],
							"enum_title": ["事件计数", "高度", "温度", "压力(MPa)", "压力(kPa)", "气体浓度", "时间", "电压", "电流", "流量", "风量", "风速",]
						},
						"uitdRunningState": {
							"type": "string",
							"title": "用户信息传输装置运行状态",
							"enum": ["state", "fire", "fault", "mainPowerFault", "backupPowerFault", "communication", "connectionLine", "reverse", "online"],
							"enum_title": ["运行状态", "火警状态", "故障状态", "主电故障状态", "备电故障状态", "与监控中心通信信道故障状态", "监测连接线路故障状态", "预留", "在线状态"]
						},
					},
					"required": ["id", "name", "dataUnitType"]
				}
			},
			"commands": {
				"type": "array",
				"title": "命令",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"type": "array",
							"title": "指令",
							"items": {
								"type": "object",
								"properties": {},
								"required": []
							}
						}
					},
					"required": []
				}
			}
		}
	}
}))SCHEMA";

}  // namespace

// Returns a view of static storage: nothing is copied or allocated, the view stays valid for the
// life of the program, and concurrent calls need no lock. The raw string's delimiters are SCHEMA(
// and )SCHEMA, so the second parenthesis at each end belongs to the text: a caller gets "({" as
// the first two characters and "})" as the last two, not a bare object. Inside the raw string,
// quotes and backslashes stand for themselves, and a C++ comment placed there would become part of
// what the platform receives.
std::string_view Schema() { return kSchema; }

}  // namespace model
