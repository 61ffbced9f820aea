export { TemplateImportDialog, type ScannedPreset, type TemplateImportDialogProps } from './TemplateImportDialog';
export { useTemplateImport, usePresetScan, mergeTemplates, type ImportedTemplate, type TemplateImportResult } from './useTemplateImport';
export * from './model';
