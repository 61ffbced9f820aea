export { TemplateImportDialog, type ScannedPreset, type TemplateImportDialogProps } from './TemplateImportDialog';
export { TemplateImportFlow, type TemplateImporter, type TemplateImportFlowProps } from './TemplateImportFlow';
export { useTemplateImport, usePresetScan, mergeTemplates, type ImportedTemplate, type TemplateImportResult } from './useTemplateImport';
export * from './model';
