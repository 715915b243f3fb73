// Files whose content lives only in a cloud-storage service.
import { call } from './call';

export const checkCloudFiles = (filePaths: string[]) => call('check_cloud_files', { filePaths });
export const hydrateCloudFile = (filePath: string) => call('hydrate_cloud_file', { filePath });
