// The part of UI Automation's client interfaces the address reader calls. mingw-w64 ships only the
// provider side of UI Automation, so the client interfaces are declared here, slot for slot as in
// UIAutomationClient.idl up to the last method called; later slots are never called. Slots that are
// never called take untyped arguments.
#pragma once

#include <objbase.h>
#include <oleauto.h>
#include <unknwn.h>

namespace zelkin::probe::windows::uia {

// {FF48DBA4-60EF-4201-AA87-54103EEF594E}
inline constexpr CLSID automation_class = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// {30CBE57D-D9D0-452A-AB13-7AC5AC4825EE}
inline constexpr IID automation_interface = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
// IUIAutomation2 (Windows 8 and later): {34723AFF-0C9D-49D0-9896-7AB52DF8CD8A}
inline constexpr IID automation2_interface = {0x34723aff, 0x0c9d, 0x49d0, {0x98, 0x96, 0x7a, 0xb5, 0x2d, 0xf8, 0xcd, 0x8a}};

using PropertyId = int;
inline constexpr PropertyId control_type_property = 30003;
inline constexpr PropertyId automation_id_property = 30011;
inline constexpr PropertyId class_name_property = 30012;
inline constexpr PropertyId value_property = 30045;
inline constexpr long edit_control_type = 50004;
inline constexpr int tree_scope_descendants = 0x04;

struct Condition : IUnknown {};

struct Element : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** runtime_id) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(int scope, Condition* condition, Element** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, Condition* condition, IUnknown** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int scope, Condition* condition, IUnknown* request,
                                                        Element** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int scope, Condition* condition, IUnknown* request,
                                                      IUnknown** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(IUnknown* request, Element** updated) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(PropertyId property, VARIANT* value) = 0;
};

struct Automation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(Element* first, Element* second, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(SAFEARRAY* first, SAFEARRAY* second, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(Element** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND window, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT point, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache(IUnknown* request, Element** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache(HWND window, IUnknown* request, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache(POINT point, IUnknown* request, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache(IUnknown* request, Element** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker(Condition* condition, IUnknown** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker(IUnknown** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker(IUnknown** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker(IUnknown** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest(IUnknown** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(PropertyId property, VARIANT value, Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyConditionEx(PropertyId property, VARIANT value, int flags,
                                                              Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndCondition(Condition* first, Condition* second, Condition** condition) = 0;
};

// IUIAutomation's remaining slots, then IUIAutomation2's time limits (milliseconds).
struct Automation2 : Automation {
  virtual HRESULT STDMETHODCALLTYPE CreateAndConditionFromArray(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndConditionFromNativeArray(void*, int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOrCondition(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOrConditionFromArray(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateOrConditionFromNativeArray(void*, int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateNotCondition(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddAutomationEventHandler(int, void*, int, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAutomationEventHandler(int, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandlerNativeArray(void*, int, void*, void*, void*, int) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPropertyChangedEventHandler(void*, int, void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemovePropertyChangedEventHandler(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddStructureChangedEventHandler(void*, int, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveStructureChangedEventHandler(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddFocusChangedEventHandler(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFocusChangedEventHandler(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAllEventHandlers() = 0;
  virtual HRESULT STDMETHODCALLTYPE IntNativeArrayToSafeArray(void*, int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE IntSafeArrayToNativeArray(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RectToVariant(RECT, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE VariantToRect(VARIANT, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SafeArrayToRectNativeArray(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateProxyFactoryEntry(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProxyFactoryMapping(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyProgrammaticName(int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPatternProgrammaticName(int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE PollForPotentialSupportedPatterns(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE PollForPotentialSupportedProperties(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CheckNotSupported(VARIANT, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReservedNotSupportedValue(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReservedMixedAttributeValue(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromIAccessible(void*, int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromIAccessibleBuildCache(void*, int, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AutoSetFocus(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AutoSetFocus(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConnectionTimeout(DWORD* milliseconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ConnectionTimeout(DWORD milliseconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TransactionTimeout(DWORD* milliseconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TransactionTimeout(DWORD milliseconds) = 0;
};

}  // namespace zelkin::probe::windows::uia
